/*
 * Runs moveFile, openFile, removeFile and the directory calls on real directories, checking both
 * the error they return and what is left on disk. Moves are tried inside one temporary directory,
 * where a plain rename is enough, and from /tmp to /dev/shm, where rename(2) cannot cross devices
 * and the bytes have to be copied. The fixture for the second kind skips its tests unless the two
 * directories report different device numbers. Each of those tests ends by listing the destination
 * directory, so a stray temporary fails it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// The iterator leaves out "." and ".." and gives no fixed order, so comparing the result with a
// literal list works only while at most one entry is expected, as in these tests.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

// A failed stat gives 0, which SetUp treats as no usable device for the /tmp side.
dev_t deviceOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_dev;
}

// A fresh directory made from a mkdtemp pattern, removed with its contents.
class ScratchDir {
public:
    explicit ScratchDir(const char* pattern) {
        std::string name = pattern;
        // mkdtemp overwrites the X's in place, hence the writable copy of the pattern. On failure
        // path_ stays empty, which SetUp tests for and the destructor respects.
        if (mkdtemp(name.data())) path_ = name;
    }
    ~ScratchDir() {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

TEST(MoveFile, RenamesWithinADirectory) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("package.zip"), "payload");
    ASSERT_EQ(moveFile(dir.file("package.zip").c_str(), dir.file("moved.zip").c_str()).number, 0);
    EXPECT_EQ(testsupport::readFile(dir.file("moved.zip")), "payload");
    EXPECT_FALSE(testsupport::fileExists(dir.file("package.zip")));
}

TEST(MoveFile, ReplacesAnExistingFile) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("new"), "new content");
    // Longer than its replacement (26 bytes against 11), so an overwrite that did not truncate
    // would leave a visible tail.
    testsupport::writeFile(dir.file("old"), "old content that is longer");
    ASSERT_EQ(moveFile(dir.file("new").c_str(), dir.file("old").c_str()).number, 0);
    EXPECT_EQ(testsupport::readFile(dir.file("old")), "new content");
    EXPECT_FALSE(testsupport::fileExists(dir.file("new")));
}

TEST(MoveFile, MissingDestinationDirectoryYieldsENOENTAndKeepsTheSource) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("src"), "x");
    EXPECT_EQ(moveFile(dir.file("src").c_str(), dir.file("no/such/dst").c_str()).number, ENOENT);
    EXPECT_EQ(testsupport::readFile(dir.file("src")), "x");
}

TEST(MoveFile, MissingSourceYieldsENOENT) {
    testsupport::TempDir dir;
    EXPECT_EQ(moveFile(dir.file("absent").c_str(), dir.file("dst").c_str()).number, ENOENT);
}

class MoveAcrossFileSystems : public ::testing::Test {
protected:
    void SetUp() override {
        // Both directories are members, made before SetUp runs, so a failed mkdtemp shows here as
        // an empty path.
        if (tmp.path().empty() || shm.path().empty() || deviceOf(tmp.path()) == 0 ||
            deviceOf(tmp.path()) == deviceOf(shm.path())) {
            GTEST_SKIP() << "needs " << tmp.path() << " and /dev/shm on different file systems";
        }
    }

    // /tmp itself, whatever TMPDIR says; /dev/shm is a tmpfs.
    ScratchDir tmp{"/tmp/vornick-files-XXXXXX"};
    ScratchDir shm{"/dev/shm/vornick-files-XXXXXX"};
};

TEST_F(MoveAcrossFileSystems, CopiesIntoPlaceAndDeletesTheSource) {
    std::string content(200000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before repeating, NUL included:
    // i = 0 gives 0, i = 37 gives 259, stored as 3. A copy that stopped at a NUL or translated
    // line ends would differ.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    testsupport::writeFile(tmp.file("package.bin"), content);
    // chmod is not subject to the umask, so the source has exactly 0640. That differs from the
    // 0600 of an mkstemp file and the usual 0644 of a new one, so the final check shows that the
    // mode was carried over.
    ASSERT_EQ(chmod(tmp.file("package.bin").c_str(), 0640), 0);

    ASSERT_EQ(moveFile(tmp.file("package.bin").c_str(), shm.file("package.bin").c_str()).number, 0);
    // Comparing inside EXPECT_TRUE keeps 200000 binary bytes out of a failure message.
    EXPECT_TRUE(testsupport::readFile(shm.file("package.bin")) == content)
        << "moved content differs";
    EXPECT_FALSE(testsupport::fileExists(tmp.file("package.bin")));
    EXPECT_EQ(entriesOf(shm.path()), std::vector<std::string>{"package.bin"})
        << "a temporary was left";

    struct stat info {};
    ASSERT_EQ(stat(shm.file("package.bin").c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(info.st_mode & 07777, 0640u)
        << "permission bits came back as " << std::oct << (info.st_mode & 07777);
}

TEST_F(MoveAcrossFileSystems, ReplacesAnExistingFile) {
    testsupport::writeFile(tmp.file("new"), "new");
    testsupport::writeFile(shm.file("old"), "old and longer");
    ASSERT_EQ(moveFile(tmp.file("new").c_str(), shm.file("old").c_str()).number, 0);
    EXPECT_EQ(testsupport::readFile(shm.file("old")), "new");
    EXPECT_EQ(entriesOf(shm.path()), std::vector<std::string>{"old"});
}

TEST_F(MoveAcrossFileSystems, MovesANameNearTheFileSystemLimit) {
    // A package's local name may have up to 255 bytes, the most a file
    // system allows; the temporary beside it must still fit.
    std::string name(255, 'n');
    testsupport::writeFile(tmp.file(name), "long");
    // Adding even one byte to this name for a temporary would fail with ENAMETOOLONG, and the move
    // would not return 0.
    ASSERT_EQ(moveFile(tmp.file(name).c_str(), shm.file(name).c_str()).number, 0);
    EXPECT_EQ(testsupport::readFile(shm.file(name)), "long");
    EXPECT_EQ(entriesOf(shm.path()), std::vector<std::string>{name});
}

TEST_F(MoveAcrossFileSystems, MissingDestinationDirectoryYieldsENOENT) {
    testsupport::writeFile(tmp.file("src"), "x");
    EXPECT_EQ(moveFile(tmp.file("src").c_str(), shm.file("missing/dst").c_str()).number, ENOENT);
    EXPECT_EQ(testsupport::readFile(tmp.file("src")), "x");
    EXPECT_EQ(entriesOf(shm.path()), std::vector<std::string>{});
}

TEST_F(MoveAcrossFileSystems, FailedFinalRenameLeavesNoTemporary) {
    testsupport::writeFile(tmp.file("src"), "x");
    ASSERT_TRUE(fs::create_directory(shm.file("taken")));
    testsupport::writeFile(shm.file("taken/inside"),
                           "y");  // a non-empty directory cannot be replaced

    // The directory around "taken" exists and is writable, so the copy can succeed and only
    // putting it in place fails. The source must not be deleted before that last step.
    int error = moveFile(tmp.file("src").c_str(), shm.file("taken").c_str()).number;
    EXPECT_NE(error, 0);
    // A file renamed over a directory gives EISDIR; the other two are the codes for a directory
    // that is not empty.
    EXPECT_TRUE(error == EISDIR || error == ENOTEMPTY || error == EEXIST) << "errno " << error;
    EXPECT_EQ(testsupport::readFile(tmp.file("src")), "x");
    EXPECT_EQ(entriesOf(shm.path()), std::vector<std::string>{"taken"}) << "a temporary was left";
}

TEST(OpenFile, OpensCloseOnExec) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("f"), "x");
    // The deleter closes the stream even when an assertion leaves the test early.
    std::unique_ptr<FILE, int (*)(FILE*)> file(openFile(dir.file("f").c_str(), "rb"), fclose);
    ASSERT_TRUE(file);
    EXPECT_TRUE(fcntl(fileno(file.get()), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(openFile(dir.file("absent").c_str(), "rb"), nullptr);
}

TEST(Directories, MakeChangeAndReadTheWorkingDirectory) {
    testsupport::TempDir dir;
    std::string made = dir.file("made");
    ASSERT_EQ(makeDirectoryUtf8(made.c_str()).number, 0);
    EXPECT_EQ(makeDirectoryUtf8(made.c_str()).number, EEXIST);
    EXPECT_EQ(makeDirectoryUtf8(dir.file("no/such").c_str()).number, ENOENT);

    // The working directory belongs to the whole process, so it is saved here and restored before
    // the results are compared.
    std::string before;
    ASSERT_TRUE(currentDirectory(&before));
    ASSERT_TRUE(changeDirectory(made.c_str()).ok());
    std::string now;
    // EXPECT rather than ASSERT: a failure here must still reach the line that changes back.
    EXPECT_TRUE(currentDirectory(&now));
    ASSERT_TRUE(changeDirectory(before.c_str()).ok());
    // The system reports the working directory with symbolic links resolved, so the expected path
    // is made canonical too.
    EXPECT_EQ(fs::path(now), fs::canonical(made));
    EXPECT_EQ(changeDirectory(dir.file("absent").c_str()).error, FileError::NotFound);
}

TEST(Files, RemoveReportsErrno) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("f"), "x");
    EXPECT_EQ(removeFile(dir.file("f").c_str()).number, 0);
    EXPECT_FALSE(testsupport::fileExists(dir.file("f")));
    // The second removal finds nothing, which must be reported rather than passed off as success.
    EXPECT_EQ(removeFile(dir.file("f").c_str()).number, ENOENT);
}

}  // namespace
