#include "digest/sha1.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu_features.h"
#include "support/emulator.h"
#include "support/files.h"

namespace {

std::string toHex(const unsigned char* bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        hex += kHex[bytes[i] >> 4];
        hex += kHex[bytes[i] & 15];
    }
    return hex;
}

std::string referenceDigest(const std::string& message) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
    return toHex(digest, sizeof digest);
}

// Hashes `message` in pieces of the given sizes (the rest in one last piece),
// each a buffer of its own.
std::string ourDigest(const std::string& message, const std::vector<size_t>& pieces = {}) {
    Sha1Context context;
    sha1Init(&context);
    size_t offset = 0;
    auto feed = [&](size_t size) {
        std::vector<unsigned char> piece(message.begin() + offset, message.begin() + offset + size);
        sha1Update(&context, piece.data(), static_cast<uint32_t>(size));
        offset += size;
    };
    for (size_t size : pieces) feed(size);
    feed(message.size() - offset);
    unsigned char digest[20];
    sha1Final(digest, &context);
    return toHex(digest, sizeof digest);
}

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

bool isLowerHex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every digest test runs with each block function: the portable code, forced
// even where the CPU has SHA instructions, and the SHA instructions, skipped
// where the CPU lacks them.
enum class Form { portable, shaExtensions };

std::string formName(const ::testing::TestParamInfo<Form>& info) {
    return info.param == Form::portable ? "Portable" : "ShaExtensions";
}

// Selects the form for one test and goes back to the CPU's choice after it.
class FormSwitch {
public:
    FormSwitch() = default;
    ~FormSwitch() { sha1ForcePortable(false); }
    FormSwitch(const FormSwitch&) = delete;
    FormSwitch& operator=(const FormSwitch&) = delete;

    // False when the CPU cannot run the form.
    static bool select(Form form) {
        sha1ForcePortable(form == Form::portable);
        return (form == Form::shaExtensions) == sha1UsesShaExtensions();
    }
};

class Sha1Digest : public ::testing::TestWithParam<Form> {
protected:
    void SetUp() override {
        if (!FormSwitch::select(GetParam())) {
            GTEST_SKIP() << "this CPU has no SHA instructions (x86-64: CPUID leaf 7 EBX bit 29 "
                            "and SSSE3/SSE4.1; arm64: HWCAP_SHA1), or this build has no code "
                            "for them";
        }
    }
    FormSwitch restore;
};

INSTANTIATE_TEST_SUITE_P(BothForms, Sha1Digest,
                         ::testing::Values(Form::portable, Form::shaExtensions), formName);

TEST_P(Sha1Digest, MatchesTheReferenceForStandardVectorsAndPaddingBoundaries) {
    struct Case {
        const char* name;
        std::string message;
    };
    const Case cases[] = {
        {"empty", ""},
        {"abc", "abc"},
        {"448-bit vector", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
        {"one million a", std::string(1000000, 'a')},
        {"55 bytes: padding fits one block", std::string(55, 'x')},
        {"56 bytes: length needs a second block", std::string(56, 'x')},
        {"63 bytes", std::string(63, 'x')},
        {"64 bytes", std::string(64, 'x')},
        {"65 bytes", std::string(65, 'x')},
        {"119 bytes", randomBytes(119, 1)},
        {"120 bytes", randomBytes(120, 2)},
        {"all byte values", randomBytes(4096 + 17, 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ourDigest(c.message), referenceDigest(c.message)) << c.name;
    }
    EXPECT_EQ(ourDigest("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // Every length around the block and padding edges of the first few
    // blocks, as one update and split so the first piece leaves bytes waiting.
    for (size_t blocks = 0; blocks <= 4; ++blocks) {
        for (size_t offset : {0, 1, 55, 56, 57, 63}) {
            size_t length = blocks * 64 + offset;
            std::string message = randomBytes(length, static_cast<unsigned>(length + 100));
            EXPECT_EQ(ourDigest(message), referenceDigest(message)) << length << " bytes";
            EXPECT_EQ(ourDigest(message, {length / 3}), referenceDigest(message))
                << length << " bytes in two pieces";
        }
    }
}

TEST_P(Sha1Digest, LargeBuffersInOneUpdateAndInOddPieces) {
    // Many whole blocks go to the block function in one call, after a first
    // block completed in the context's buffer.
    const std::string message = randomBytes((8 << 20) + 13, 77);
    const std::string expected = referenceDigest(message);
    EXPECT_EQ(ourDigest(message), expected);
    EXPECT_EQ(ourDigest(message, {7, 65537, 1 << 20, 3}), expected);
    std::vector<size_t> odd(100, 65521);  // a prime number of bytes each
    EXPECT_EQ(ourDigest(message, odd), expected);
}

TEST_P(Sha1Digest, ManyUpdatesOfRandomSizesEqualOneUpdate) {
    const std::string message = randomBytes(200000, 42);
    std::mt19937 generator(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<size_t> pieces;
        size_t total = 0;
        // Sizes from 0 up to a few blocks, so pieces start and end anywhere in a block.
        std::uniform_int_distribution<size_t> size(0, 300);
        while (true) {
            size_t next = size(generator);
            if (total + next > message.size()) break;
            pieces.push_back(next);
            total += next;
        }
        ASSERT_EQ(ourDigest(message, pieces), referenceDigest(message)) << "round " << round;
    }
}

TEST_P(Sha1Digest, ByteAtATimeEqualsOneUpdate) {
    const std::string message = randomBytes(1000, 9);
    EXPECT_EQ(ourDigest(message, std::vector<size_t>(message.size(), 1)), referenceDigest(message));
}

TEST(Sha1Digest, BitCountCarriesIntoTheHighWord) {
    Sha1Context context;
    sha1Init(&context);
    context.count[0] = 0xFFFFFFF8u;  // 2^29 - 1 bytes so far
    unsigned char byte = 'a';
    sha1Update(&context, &byte, 1);
    EXPECT_EQ(context.count[0], 0u);
    EXPECT_EQ(context.count[1], 1u);

    unsigned char block[64] = {};
    sha1Update(&context, block, 64);
    EXPECT_EQ(context.count[0], 512u);
    EXPECT_EQ(context.count[1], 1u);
}

TEST_P(Sha1Digest, FinalLeavesEveryContextFieldZero) {
    Sha1Context context;
    sha1Init(&context);
    std::string message = randomBytes(100, 5);  // leaves bytes waiting in the buffer
    sha1Update(&context, reinterpret_cast<unsigned char*>(message.data()), 100);
    unsigned char digest[20];
    sha1Final(digest, &context);

    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&context);
    for (size_t i = 0; i < sizeof context; ++i) {
        ASSERT_EQ(bytes[i], 0) << "context byte " << i << " was not wiped";
    }
}

// The state one form reaches after an update of `size` bytes that starts
// `waiting` bytes into a block, and whether the caller's bytes stayed as
// they were.
struct UpdateResult {
    bool dataUnchanged;
    uint32_t state[5];
};

UpdateResult updateOnce(Form form, size_t waiting, size_t size) {
    FormSwitch::select(form);
    std::string start = randomBytes(waiting, 1);
    const std::string bytes = randomBytes(size, 2);
    std::vector<unsigned char> data(bytes.begin(), bytes.end());
    Sha1Context context;
    sha1Init(&context);
    sha1Update(&context, reinterpret_cast<const unsigned char*>(start.data()),
               static_cast<uint32_t>(waiting));
    sha1Update(&context, data.data(), static_cast<uint32_t>(size));
    UpdateResult result{std::memcmp(data.data(), bytes.data(), size) == 0, {}};
    std::memcpy(result.state, context.state, sizeof result.state);
    return result;
}

TEST(Sha1Forms, ReadTheCallersBlocksWithoutWritingThemAndReachTheSameState) {
    FormSwitch restore;
    bool fastForm = FormSwitch::select(Form::shaExtensions);
    for (size_t waiting : {0, 1, 63}) {
        UpdateResult portable = updateOnce(Form::portable, waiting, 64 * 40 + 5);
        EXPECT_TRUE(portable.dataUnchanged) << "portable, " << waiting << " bytes waiting";
        if (!fastForm) continue;
        UpdateResult fast = updateOnce(Form::shaExtensions, waiting, 64 * 40 + 5);
        EXPECT_TRUE(fast.dataUnchanged) << "instructions, " << waiting << " bytes waiting";
        EXPECT_EQ(std::memcmp(portable.state, fast.state, sizeof portable.state), 0)
            << waiting << " bytes waiting";
    }
}

// Run alone in a process of its own by the test below: reports the form that
// the first use picks, before anything in the process has forced one.
TEST(Sha1FirstUse, DISABLED_ReportsTheFormPicked) {
    std::printf("form at first use: %s\n", sha1UsesShaExtensions() ? "instructions" : "portable");
}

// The form picked at the first use in a fresh process: the SHA instructions
// wherever the CPU has them, unless VORNICK_SHA1_PORTABLE=1 asks for the
// portable code; any other value leaves the choice to the CPU.
TEST(Sha1FirstUse, FollowsTheCpuUnlessTheEnvironmentAsksForThePortableForm) {
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const bool cpuHasThem = cpuHasShaExtensions() || cpuHasArmSha1();
    const std::string withCpu = cpuHasThem ? "instructions" : "portable";
    struct Case {
        const char* setting;  // nullptr: not in the environment
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, withCpu},
        {"1", "portable"},
        {"0", withCpu},
        {"yes", withCpu},
    };
    for (const Case& c : cases) {
        std::string command = c.setting == nullptr
                                  ? std::string("env -u VORNICK_SHA1_PORTABLE ")
                                  : std::string("env VORNICK_SHA1_PORTABLE=") + c.setting + " ";
        command += testsupport::emulatorPrefix() + self +
                   " --gtest_also_run_disabled_tests"
                   " --gtest_filter=Sha1FirstUse.DISABLED_ReportsTheFormPicked 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << output;
        EXPECT_NE(output.find("form at first use: " + c.expected + "\n"), std::string::npos)
            << (c.setting ? c.setting : "unset") << ": " << output;
    }
}

class Sha1OfFile : public ::testing::TestWithParam<Form> {
protected:
    void SetUp() override {
        if (!FormSwitch::select(GetParam())) {
            GTEST_SKIP() << "this CPU has no SHA instructions, or this build has no code for them";
        }
    }
    FormSwitch restore;
    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir.file(name);
        testsupport::writeFile(path, content);
        return path;
    }
    testsupport::TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(BothForms, Sha1OfFile,
                         ::testing::Values(Form::portable, Form::shaExtensions), formName);

TEST_P(Sha1OfFile, DigestsFilesOfAwkwardSizesLikeTheReference) {
    struct Case {
        const char* name;
        size_t size;
    };
    const Case cases[] = {
        {"empty", 0},
        {"one read", 1000},
        {"a multiple of 16 KiB", 3 * 16384},
        {"one byte past 32 KiB", 2 * 16384 + 1},
        // The file is read in pieces of 64 KiB.
        {"exact multiple of the read size", 4 << 16},
        {"one byte past the read size", (1 << 16) + 1},
    };
    for (const Case& c : cases) {
        std::string content = randomBytes(c.size, static_cast<unsigned>(c.size));
        std::string result = sha1OfFile(write(c.name, content).c_str());
        EXPECT_EQ(result, referenceDigest(content)) << c.name;
        EXPECT_EQ(result.size(), 40u) << c.name << ": " << result;
        EXPECT_TRUE(isLowerHex(result)) << c.name << ": " << result;
    }
}

TEST_P(Sha1OfFile, FileThatCannotBeOpenedGivesEmptyString) {
    EXPECT_EQ(sha1OfFile(dir.file("missing").c_str()), "");
}

TEST_P(Sha1OfFile, ReadErrorGivesEmptyString) {
    // A directory opens for reading but every read fails.
    EXPECT_EQ(sha1OfFile(dir.path().c_str()), "");
}

TEST_P(Sha1OfFile, EachCallHasAResultOfItsOwn) {
    std::string first = sha1OfFile(write("first", "first file").c_str());
    std::string second = sha1OfFile(write("second", "second file").c_str());
    EXPECT_EQ(first, referenceDigest("first file"));
    EXPECT_EQ(second, referenceDigest("second file"));
}

}  // namespace
