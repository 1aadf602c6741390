// A failed installation leaves the installed model as it was. Real zip
// packages are unpacked onto a real small file system (a 1 MiB tmpfs,
// mounted in a mount namespace of the test's own), so that a full disk and
// the free space are exact. Needs root; skipped otherwise.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "install/extract.h"
#include "install/install.h"
#include "protocol/status_stream.h"
#include "support/files.h"
#include "support/package_data.h"
#include "support/status_capture.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;
using testsupport::buildZip;
using testsupport::patternedBytes;
using testsupport::readFile;
using testsupport::ZipEntry;

namespace {

// The mounts of these tests must never reach the rest of the machine, so
// the process takes a mount namespace of its own before any test starts: a
// process can no longer do that once it runs threads. Empty when that
// worked, else the reason the tests are skipped.
std::string enterPrivateMountNamespace() {
    if (geteuid() != 0) return "needs root to mount a small file system";
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making the mounts private: ") + strerror(errno);
    }
    return "";
}
const std::string kNoPrivateMounts = enterPrivateMountNamespace();

constexpr size_t kPage = 4096;

uint64_t freeBytes(const std::string& path) {
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) ADD_FAILURE() << "statvfs(" << path << ")";
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

// Every name below `directory`, with a file's bytes or a directory's mark.
std::map<std::string, std::string> snapshot(const std::string& directory) {
    std::map<std::string, std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(directory)) {
        std::string name = fs::relative(item.path(), directory).string();
        names[name] = item.is_directory() ? "<directory>" : readFile(item.path().string());
    }
    return names;
}

// The model that every test starts from.
const std::vector<std::pair<std::string, std::string>> kFirstModel = {
    {"ENG/version.txt", "1.0.0\n"},
    {"ENG/model.bin", patternedBytes(30000, 1)},
    {"ENG/voices/a.bin", "voice a, version 1"},
    {"readme.txt", "version 1"},
};

// The first two entries of every second version: both replace files of the
// first, so a failure after them shows whether they stayed.
std::vector<ZipEntry> secondModelWith(std::vector<ZipEntry> more) {
    std::vector<ZipEntry> entries = {
        {.name = "ENG/version.txt", .data = "2.0.0\n"},
        {.name = "ENG/model.bin", .data = patternedBytes(30000, 2), .deflate = true},
    };
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

class SmallDisk : public testsupport::StatusCapture {
protected:
    void SetUp() override {
        StatusCapture::SetUp();
        if (!kNoPrivateMounts.empty()) GTEST_SKIP() << kNoPrivateMounts;
        mountSmallDisk(models_);
        for (const auto& [name, data] : kFirstModel)
            testsupport::writeFile(models_ + "/" + name, data);
        fs::current_path(downloads_);
    }

    void TearDown() override {
        setExtractionWorkers(0);
        fs::current_path(original_);
        for (auto mounted = mounts_.rbegin(); mounted != mounts_.rend(); ++mounted) {
            umount2(mounted->c_str(), MNT_DETACH);
        }
        StatusCapture::TearDown();
    }

    void mountSmallDisk(const std::string& path) {
        fs::create_directories(path);
        ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0)
            << path << ": " << strerror(errno);
        mounts_.push_back(path);
    }

    // "sub" becomes a second mount of "shelf": one file system, but the
    // system renames nothing across the two mounts.
    void mountShelfAsSub() {
        const std::string sub = models_ + "/sub";
        fs::create_directories(sub);
        ASSERT_EQ(mount((models_ + "/shelf").c_str(), sub.c_str(), nullptr, MS_BIND, nullptr), 0)
            << strerror(errno);
        mounts_.push_back(sub);
    }

    bool extract(const std::string& zip) {
        testsupport::writeFile(downloads_ + "/package.zip", zip);
        return extractArchive("package.zip", models_.c_str());
    }

    std::vector<std::string> mounts_;
};

TEST_F(SmallDisk, FailedExtractionLeavesTheModelAndTheFreeSpaceAsTheyWere) {
    std::vector<ZipEntry> manySmall;
    for (int i = 0; i < 60; ++i) {
        manySmall.push_back({.name = "many/" + std::to_string(i) + ".bin", .data = "small"});
    }
    const std::string zeros(8 * 1024 * 1024, '\0');
    const std::string bomb = "ERROR 1.8: not enough space to extract package.zip (";
    struct Case {
        std::string what;
        std::string zip;
        size_t leaveFree;  // bytes left free by a filler file; 0: no filler
        std::string lineStart, lineEnd;
    };
    const std::vector<Case> cases = {
        {"a bad CRC-32 in the third entry",
         testsupport::withCorruptData(
             buildZip(secondModelWith({{.name = "ENG/voices/a.bin", .data = "voice a, v2"}})),
             "ENG/voices/a.bin"),
         0, "ERROR 1.6: zip_fread(ENG/voices/a.bin) failed\r\n", ""},
        {"a third entry outside the directory",
         buildZip(secondModelWith({{.name = "../evil", .data = "evil"}})), 0,
         "ERROR 1.3: fopen(../evil) failed\r\n", ""},
        // Each small file takes a whole page: the declared sizes fit, the
        // files do not, and the disk fills half way through.
        {"a disk that fills half way", buildZip(secondModelWith(manySmall)), 160 * 1024,
         "ERROR 1.7: fwrite(many/", ") failed\r\n"},
        // In archive order the large entry fits and the small files fill
        // the disk; at once, the small files are written first.
        {"a disk that fills while a large entry is inflated", buildZip(secondModelWith([&] {
             std::vector<ZipEntry> entries = {
                 {.name = "large.bin", .data = patternedBytes(400 * 1024, 9), .deflate = true}};
             entries.insert(entries.end(), manySmall.begin(), manySmall.end());
             return entries;
         }())),
         640 * 1024, "ERROR 1.7: fwrite(many/", ") failed\r\n"},
        {"a zip bomb",
         buildZip(secondModelWith({{.name = "bomb.bin", .data = zeros, .deflate = true}})), 0, bomb,
         " free)\r\n"},
        {"a zip bomb whose header understates its size",
         testsupport::withDeclaredSize(
             buildZip(secondModelWith({{.name = "bomb.bin", .data = zeros, .deflate = true}})),
             "bomb.bin", 1000),
         0, "ERROR 1.6: zip_fread(bomb.bin) failed\r\n", ""},
    };
    // One writer gives each case its line; several workers, which fill the
    // disk in another order, must give the same one.
    std::map<std::string, std::string> inOrder;
    for (int workers : {1, 8}) {
        for (const Case& failing : cases) {
            SCOPED_TRACE(failing.what + ", " + std::to_string(workers) + " workers");
            setExtractionWorkers(workers);
            fs::remove(models_ + "/filler.bin");
            if (failing.leaveFree != 0) {
                uint64_t room = freeBytes(models_) - failing.leaveFree;
                testsupport::writeFile(models_ + "/filler.bin",
                                       std::string(room / kPage * kPage, 'f'));
            }
            const auto before = snapshot(models_);
            const uint64_t freeBefore = freeBytes(models_);
            clearLines();

            EXPECT_FALSE(extract(failing.zip));

            std::string line = lines();
            if (workers == 1) inOrder[failing.what] = line;
            EXPECT_EQ(line, inOrder[failing.what]);
            EXPECT_EQ(line.find("\r\n"), line.size() - 2) << "more than one line: " << line;
            EXPECT_EQ(line.rfind(failing.lineStart, 0), 0u) << line;
            EXPECT_TRUE(line.size() >= failing.lineEnd.size() &&
                        line.compare(line.size() - failing.lineEnd.size(), failing.lineEnd.size(),
                                     failing.lineEnd) == 0)
                << line;
            if (failing.lineStart == bomb) {
                EXPECT_NE(line.find(" bytes needed, " + std::to_string(freeBefore) + " free)"),
                          std::string::npos)
                    << line;
            }
            EXPECT_TRUE(snapshot(models_) == before) << "the installed model changed";
            EXPECT_EQ(freeBytes(models_), freeBefore);
            EXPECT_FALSE(fs::exists(root_.file("evil")));
            EXPECT_EQ(fs::current_path(), downloads_);
        }
    }
}

// A rename that fails part way: "sub" is a second mount of a directory of
// the same file system, which the system does not rename across. The files
// placed before it are put back and the directory made for the new model is
// gone again.
TEST_F(SmallDisk, RenameFailingPartWayPutsTheReplacedFilesBack) {
    testsupport::writeFile(models_ + "/shelf/c.bin", "c, version 1");
    ASSERT_NO_FATAL_FAILURE(mountShelfAsSub());
    const auto before = snapshot(models_);
    const uint64_t freeBefore = freeBytes(models_);

    EXPECT_FALSE(extract(buildZip({
        {.name = "readme.txt", .data = "version 2"},
        {.name = "ENG/version.txt", .data = "2.0.0\n"},
        {.name = "new/d.bin", .data = "d"},
        {.name = "sub/c.bin", .data = "c, version 2"},
    })));
    EXPECT_EQ(lines(), "ERROR 1.9: Couldn't use extraction directory " + models_ + " (error " +
                           std::to_string(EXDEV) + ")\r\n");
    EXPECT_TRUE(snapshot(models_) == before) << "the installed model changed";
    EXPECT_EQ(freeBytes(models_), freeBefore);
}

TEST_F(SmallDisk, NewModelReplacesTheOldAndItsSpaceIsFreed) {
    const uint64_t freeBefore = freeBytes(models_);
    ASSERT_TRUE(extract(buildZip({
        {.name = "ENG/version.txt", .data = "2.0.0\n"},
        {.name = "ENG/model.bin", .data = patternedBytes(30000, 2), .deflate = true},
    }))) << lines();
    EXPECT_EQ(readFile(models_ + "/ENG/version.txt"), "2.0.0\n");
    EXPECT_TRUE(readFile(models_ + "/ENG/model.bin") == patternedBytes(30000, 2));
    EXPECT_EQ(readFile(models_ + "/readme.txt"), "version 1") << "a file the archive does not name";
    EXPECT_EQ(testsupport::namesIn(models_).size(), 6u) << "a staging directory was left";
    EXPECT_EQ(freeBytes(models_), freeBefore) << "the replaced files still take room";
}

// Across file systems the move copies and then deletes its source. Once the
// copy stands under the destination's name the package is installed, even
// when the source cannot be deleted (here: a read-only download directory).
TEST_F(SmallDisk, MoveWhoseSourceCannotBeDeletedStillInstalls) {
    testsupport::writeFile(downloads_ + "/pkg.bin", "the package");
    ASSERT_EQ(mount(downloads_.c_str(), downloads_.c_str(), nullptr, MS_BIND, nullptr), 0);
    mounts_.push_back(downloads_);
    ASSERT_EQ(
        mount(nullptr, downloads_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    // The working directory must be the read-only mount, not what lies under it.
    fs::current_path(downloads_);

    EXPECT_TRUE(moveIntoPlace("pkg.bin", "pkg.bin", models_.c_str())) << lines();
    EXPECT_EQ(lines(), "");
    EXPECT_EQ(readFile(models_ + "/pkg.bin"), "the package");
    EXPECT_TRUE(fs::exists(downloads_ + "/pkg.bin"));
}

// A language directory that is a link to another file system is written
// through: the files land at the link's target, each staged on the file
// system it lands on, and the link stays. A rename that fails part way puts
// the old files back on both file systems.
TEST_F(SmallDisk, LinkedDirectoryOnAnotherFileSystemIsInstalledWholeOrNotAtAll) {
    const std::string data = root_.file("data");
    mountSmallDisk(data);
    testsupport::writeFile(data + "/FRA/version.txt", "1.0.0\n");
    testsupport::writeFile(data + "/FRA/model.bin", "fra, version 1");
    fs::create_directory_symlink(data + "/FRA", models_ + "/FRA");
    testsupport::writeFile(models_ + "/shelf/c.bin", "c, version 1");
    ASSERT_NO_FATAL_FAILURE(mountShelfAsSub());
    const auto modelsBefore = snapshot(models_);
    const auto dataBefore = snapshot(data);

    const std::vector<ZipEntry> newFrench = {
        {.name = "FRA/version.txt", .data = "2.0.0\n"},
        {.name = "FRA/model.bin", .data = patternedBytes(20000, 5), .deflate = true},
        {.name = "FRA/voices/new.bin", .data = "a new voice"},
        {.name = "readme.txt", .data = "version 2"},
    };
    std::vector<ZipEntry> failing = newFrench;
    failing.push_back({.name = "sub/c.bin", .data = "c, version 2"});
    EXPECT_FALSE(extract(buildZip(failing)));
    EXPECT_EQ(lines(), "ERROR 1.9: Couldn't use extraction directory " + models_ + " (error " +
                           std::to_string(EXDEV) + ")\r\n");
    EXPECT_TRUE(snapshot(models_) == modelsBefore) << "the installed model changed";
    EXPECT_TRUE(snapshot(data) == dataBefore) << "the linked directory changed";

    clearLines();
    ASSERT_TRUE(extract(buildZip(newFrench))) << lines();
    EXPECT_TRUE(fs::is_symlink(models_ + "/FRA"));
    EXPECT_EQ(readFile(data + "/FRA/version.txt"), "2.0.0\n");
    EXPECT_TRUE(readFile(data + "/FRA/model.bin") == patternedBytes(20000, 5));
    EXPECT_EQ(readFile(data + "/FRA/voices/new.bin"), "a new voice");
    EXPECT_EQ(readFile(models_ + "/readme.txt"), "version 2");
    EXPECT_EQ(testsupport::namesIn(data),
              (std::set<std::string>{"FRA", "FRA/version.txt", "FRA/model.bin", "FRA/voices",
                                     "FRA/voices/new.bin"}))
        << "something of the staging stayed on the other file system";
    for (const std::string& name : testsupport::namesIn(models_)) {
        EXPECT_EQ(name.find(".vornick-"), std::string::npos) << name;
    }
}

}  // namespace
