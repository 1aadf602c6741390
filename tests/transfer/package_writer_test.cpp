// The package writer on its own: bytes handed over in any order land at
// their offsets, the digest follows the contiguous prefix, a drain means
// every byte is in the file, and a restart begins an empty package.

#include "transfer/package_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/files.h"
#include "support/package_data.h"

namespace {

using testsupport::patternedBytes;
using testsupport::sha1Hex;

struct Piece {
    uint64_t offset;
    size_t size;
};

// `size` bytes cut into pieces of a few odd sizes, some larger than a buffer.
std::vector<Piece> piecesOf(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<Piece> pieces;
    for (uint64_t at = 0; at < size;) {
        size_t length = std::min<size_t>(size - at, 1 + generator() % (600 * 1024));
        pieces.push_back({at, length});
        at += length;
    }
    return pieces;
}

class PackageWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("package");
        file_.reset(openFile(path_.c_str(), "wb+"));
        ASSERT_TRUE(file_);
    }

    testsupport::TempDir dir_;
    std::string path_;
    FileOwner file_;
    PackageWriter writer_;
    int error_ = 0;
};

TEST_F(PackageWriterTest, BytesInAnyOrderLandAtTheirOffsetsAndTheDigestIsOfTheWholePackage) {
    // Far more than all the buffers together, handed over in order, backwards,
    // and shuffled: the digest waits for the prefix, and reads back what lay
    // beyond it.
    const std::string body = patternedBytes(7 * 1024 * 1024 + 3, 21);
    struct Case {
        std::string what;
        uint32_t shuffleSeed;  // 0: in order
        bool backwards;
    };
    const Case cases[] = {{"in order", 0, false}, {"backwards", 0, true}, {"shuffled", 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file_.reset(openFile(path_.c_str(), "wb+"));
        PackageWriter writer;
        ASSERT_TRUE(startPackageWriter(&writer, file_.get(), &error_));
        std::vector<Piece> pieces = piecesOf(body.size(), 9);
        if (c.backwards) std::reverse(pieces.begin(), pieces.end());
        if (c.shuffleSeed != 0)
            std::shuffle(pieces.begin(), pieces.end(), std::mt19937(c.shuffleSeed));
        for (const Piece& piece : pieces) {
            ASSERT_TRUE(
                appendToPackage(&writer, piece.offset, body.data() + piece.offset, piece.size));
        }
        char digest[41];
        uint64_t length = 0;
        ASSERT_TRUE(finishPackageWriter(&writer, digest, &length));
        EXPECT_EQ(length, body.size());
        EXPECT_EQ(digest, sha1Hex(body));
        EXPECT_TRUE(testsupport::readFile(path_) == body) << "the file is not the body";
    }
}

TEST_F(PackageWriterTest, ADrainLeavesEveryByteInTheFileAndThePrefixHashed) {
    const std::string body = patternedBytes(3 * 1024 * 1024, 22);
    ASSERT_TRUE(startPackageWriter(&writer_, file_.get(), &error_));
    // The second half first: after a drain it is in the file, and nothing of
    // it is hashed while the first half is missing.
    size_t half = body.size() / 2;
    ASSERT_TRUE(appendToPackage(&writer_, half, body.data() + half, body.size() - half));
    ASSERT_TRUE(drainPackageWriter(&writer_));
    char digest[41];
    EXPECT_EQ(digestOfPrefix(&writer_, digest), 0u);
    EXPECT_EQ(testsupport::readFile(path_).substr(half), body.substr(half));

    ASSERT_TRUE(appendToPackage(&writer_, 0, body.data(), 1000));
    ASSERT_TRUE(drainPackageWriter(&writer_));
    EXPECT_EQ(digestOfPrefix(&writer_, digest), 1000u);
    EXPECT_EQ(digest, sha1Hex(body.substr(0, 1000)));

    ASSERT_TRUE(appendToPackage(&writer_, 1000, body.data() + 1000, half - 1000));
    ASSERT_TRUE(drainPackageWriter(&writer_));
    EXPECT_EQ(digestOfPrefix(&writer_, digest), body.size());
    EXPECT_EQ(digest, sha1Hex(body));
}

TEST_F(PackageWriterTest, ARestartBeginsAnEmptyPackageWithAFreshDigest) {
    const std::string old = patternedBytes(2 * 1024 * 1024, 23);
    const std::string fresh = patternedBytes(1024 * 1024 + 5, 24);
    ASSERT_TRUE(startPackageWriter(&writer_, file_.get(), &error_));
    // Some of the old package, part of it beyond the prefix.
    ASSERT_TRUE(appendToPackage(&writer_, 0, old.data(), 4096));
    ASSERT_TRUE(appendToPackage(&writer_, 100000, old.data() + 100000, 50000));
    ASSERT_TRUE(drainPackageWriter(&writer_));
    file_.reset(openFile(path_.c_str(), "wb+"));
    ASSERT_TRUE(file_);
    ASSERT_TRUE(restartPackage(&writer_, file_.get()));
    ASSERT_TRUE(appendToPackage(&writer_, 0, fresh.data(), fresh.size()));
    char digest[41];
    uint64_t length = 0;
    ASSERT_TRUE(finishPackageWriter(&writer_, digest, &length));
    EXPECT_EQ(length, fresh.size());
    EXPECT_EQ(digest, sha1Hex(fresh));
    EXPECT_TRUE(testsupport::readFile(path_) == fresh);
}

TEST_F(PackageWriterTest, BytesHandedOverTwiceOrAFileThatCannotBeWrittenFailThePackage) {
    ASSERT_TRUE(startPackageWriter(&writer_, file_.get(), &error_));
    const std::string bytes = patternedBytes(10000, 25);
    ASSERT_TRUE(appendToPackage(&writer_, 0, bytes.data(), bytes.size()));
    ASSERT_TRUE(drainPackageWriter(&writer_));
    // Below the hashed prefix: the digest could not be of the file any more.
    appendToPackage(&writer_, 5000, bytes.data(), 100);
    EXPECT_FALSE(drainPackageWriter(&writer_));
    EXPECT_FALSE(appendToPackage(&writer_, 10000, bytes.data(), 100));
    char digest[41];
    uint64_t length = 0;
    EXPECT_FALSE(finishPackageWriter(&writer_, digest, &length));

    // A file open for reading only: the first write fails, and so does every
    // later hand-over once the thread has seen it.
    testsupport::writeFile(dir_.file("read-only"), "");
    FileOwner readOnly(openFile(dir_.file("read-only").c_str(), "rb"));
    ASSERT_TRUE(readOnly);
    PackageWriter writer;
    ASSERT_TRUE(startPackageWriter(&writer, readOnly.get(), &error_));
    appendToPackage(&writer, 0, bytes.data(), bytes.size());
    EXPECT_FALSE(drainPackageWriter(&writer));
    EXPECT_FALSE(appendToPackage(&writer, bytes.size(), bytes.data(), 1));
    EXPECT_FALSE(finishPackageWriter(&writer, digest, &length));
}

}  // namespace
