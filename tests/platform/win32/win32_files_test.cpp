// The wide file calls through toWidePath, with a directory whose name is
// not ASCII, and the move that does not replace.

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/win32/wide_path.h"
#include "win32_test_support.h"

namespace {

using win32test::fromUtf8;
using win32test::TemporaryDirectoryTest;
using win32test::utf8;

// Two plain tests compare toWidePath's output with expected text; the WideFiles tests run the
// UTF-8 file calls against a real temporary directory. Their fixture makes a non-ASCII directory
// by the wide call and the tests reach it by UTF-8 paths, so a wrong conversion shows as a missing
// file. Two of them change the working directory, which belongs to the whole process, so TearDown
// puts the saved one back. inheritable reads the flags of the handle beneath a FILE and also
// answers false when that query fails.
bool inheritable(FILE* file) {
    DWORD flags = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    return GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

TEST(ToWidePath, ConvertsUtf8AndGivesJustTheTerminatorForNothing) {
    EXPECT_EQ(std::wstring(toWidePath("").get()), L"");
    EXPECT_EQ(std::wstring(toWidePath("C:\\mod\xC3\xA8le\\x").get()), L"C:\\mod\u00E8le\\x");
    EXPECT_EQ(std::wstring(toWidePath("\xE2\x82\xAC").get()), L"\u20AC");
}

TEST(ToWidePath, GivesLongAbsolutePathsTheirFullLongForm) {
    // 300 characters alone exceed MAX_PATH (260), so an absolute path ending in this name needs
    // the long form whatever stands before it.
    const std::string name(300, 'n');
    EXPECT_EQ(std::wstring(toWidePath(("C:\\x\\" + name).c_str()).get()),
              L"\\\\?\\C:\\x\\" + std::wstring(name.begin(), name.end()));
    // That form is taken literally, so '/' and ".." are resolved first.
    EXPECT_EQ(std::wstring(toWidePath(("C:/x/y/../" + name).c_str()).get()),
              L"\\\\?\\C:\\x\\" + std::wstring(name.begin(), name.end()));
    // A share path's two leading backslashes give way to the UNC prefix; they are not kept after
    // it.
    EXPECT_EQ(std::wstring(toWidePath(("\\\\host\\share\\" + name).c_str()).get()),
              L"\\\\?\\UNC\\host\\share\\" + std::wstring(name.begin(), name.end()));
    // Short, relative and already long-form paths stay as they are.
    EXPECT_EQ(std::wstring(toWidePath("C:\\x\\..\\y").get()), L"C:\\x\\..\\y");
    // Length alone does not bring the prefix: the long form cannot express a relative path, so
    // even 300 characters come back unchanged.
    EXPECT_EQ(std::wstring(toWidePath(name.c_str()).get()), std::wstring(name.begin(), name.end()));
    // A prefix added a second time would name a different, invalid path.
    std::string longForm = "\\\\?\\C:\\" + name;
    EXPECT_EQ(std::wstring(toWidePath(longForm.c_str()).get()),
              std::wstring(longForm.begin(), longForm.end()));
}

class WideFiles : public TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        // Must be read before a test body moves the process elsewhere; TearDown relies on it.
        ASSERT_TRUE(currentDirectory(&saved_));
        // "modèle": made by the wide call, found again through the UTF-8 seam.
        model_ = root() / fromUtf8("mod\xC3\xA8le");
        ASSERT_TRUE(CreateDirectoryW(model_.c_str(), nullptr));
    }
    void TearDown() override {
        // Windows does not remove a directory that is a process's current one, so the process
        // leaves model_ before the base class's TearDown runs.
        changeDirectory(saved_.c_str());
        TemporaryDirectoryTest::TearDown();
    }
    std::filesystem::path model_;
    std::string saved_;
};

TEST_F(WideFiles, WorkingDirectoryRoundTripsANonAsciiName) {
    ASSERT_TRUE(changeDirectory(utf8(model_).c_str()).ok());
    std::string current;
    ASSERT_TRUE(currentDirectory(&current));
    EXPECT_EQ(current, utf8(model_));

    EXPECT_FALSE(changeDirectory(utf8(root() / "absent").c_str()).ok());
}

TEST_F(WideFiles, FilesDeepPastTheShortPathLimitAreMadeReadAndRemoved) {
    std::string deep = utf8(model_);
    // Each round adds 61 bytes, a backslash and 60 letters, so the loop ends with 400 to 460
    // bytes. Every level is made before the next, because a directory cannot be made under an
    // absent parent.
    while (deep.size() < 400) {
        deep += "\\" + std::string(60, 'd');
        ASSERT_TRUE(makeDirectoryUtf8(deep.c_str()).ok()) << deep.size();
    }
    std::string file = deep + "\\version.txt";
    FileOwner out(openFile(file.c_str(), "wb"));
    ASSERT_TRUE(out) << file.size();
    std::fputs("3.0.0\n", out.get());
    // The text may still sit in the stream's buffer; the file is closed before it is read back and
    // removed.
    out.reset();
    std::string contents;
    ASSERT_TRUE(readWholeFile(file.c_str(), &contents));
    EXPECT_EQ(contents, "3.0.0\n");
    EXPECT_TRUE(removeFile(file.c_str()).ok());
    // Names only the first 60-letter level; removeTree has to follow the chain down past the short
    // limit by itself.
    EXPECT_TRUE(removeTree(utf8(model_ / std::string(60, 'd')).c_str()).ok());
}

TEST_F(WideFiles, BothKindsOfCallTakeUtf8Names) {
    // A name outside every ANSI code page: only the wide calls can make it.
    std::string name = utf8(model_) + "\\\xCE\xA9-\xE2\x82\xAC.zip";
    FileOwner out(openFile(name.c_str(), "wbx"));
    ASSERT_TRUE(out);
    out.reset();
    // std::filesystem checks the name by a route of its own. Were openFile and removeFile to
    // garble it in the same way, they would still agree with each other, but not with this.
    EXPECT_TRUE(std::filesystem::exists(fromUtf8(name)));
    EXPECT_TRUE(removeFile(name.c_str()).ok());
    EXPECT_FALSE(std::filesystem::exists(fromUtf8(name)));
}

TEST_F(WideFiles, OpenedFilesAreNeverInherited) {
    std::string wide = utf8(model_ / "version.txt");
    FileOwner written(openFile(wide.c_str(), "wb"));
    ASSERT_TRUE(written);
    // Asked while the file is open, since the handle is gone after reset.
    EXPECT_FALSE(inheritable(written.get()));
    std::fputs("1.2.3\n", written.get());
    written.reset();
    EXPECT_EQ(win32test::readWholeFile(model_ / "version.txt"), "1.2.3\n");

    std::string narrow = utf8(root() / "plain.bin");
    FileOwner plain(openFile(narrow.c_str(), "wb"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(inheritable(plain.get()));

    EXPECT_EQ(openFile(utf8(model_ / "absent" / "x").c_str(), "rb"), nullptr);
}

TEST_F(WideFiles, MoveDoesNotReplaceSoTheCallerRemovesAndMovesAgain) {
    std::string source = utf8(root() / "package.bin");
    std::string destination = utf8(model_ / "package.bin");
    win32test::writeWholeFile(root() / "package.bin", "new");
    win32test::writeWholeFile(model_ / "package.bin", "old");

    FileResult first = moveFile(source.c_str(), destination.c_str());
    EXPECT_EQ(first.error, FileError::Exists);
    // The result carries the errno value beside the portable kind, and both are checked.
    EXPECT_EQ(first.number, EEXIST);

    EXPECT_TRUE(removeFile(destination.c_str()).ok());
    EXPECT_TRUE(moveFile(source.c_str(), destination.c_str()).ok());
    EXPECT_EQ(win32test::readWholeFile(model_ / "package.bin"), "new");
    EXPECT_FALSE(std::filesystem::exists(root() / "package.bin"));

    // The destination exists now and the source does not; the missing source is what must be
    // reported, not the existing destination.
    FileResult missing = moveFile(source.c_str(), destination.c_str());
    EXPECT_EQ(missing.error, FileError::NotFound);
    EXPECT_EQ(missing.number, ENOENT);
    EXPECT_EQ(removeFile(source.c_str()).error, FileError::NotFound);
}

TEST_F(WideFiles, DirectoriesAndNarrowFilesAreMadeAndRemoved) {
    // The names below are relative, so this keeps them inside the temporary directory.
    ASSERT_TRUE(changeDirectory(utf8(model_).c_str()).ok());
    EXPECT_TRUE(makeDirectoryUtf8("ENG").ok());
    EXPECT_EQ(makeDirectoryUtf8("ENG").error, FileError::Exists);
    // Here the parent is what is missing, which gives NotFound where the repeated name above gives
    // Exists.
    EXPECT_EQ(makeDirectoryUtf8("absent\\ENG").error, FileError::NotFound);

    FileOwner file(openFile("ENG\\entry.bin", "wb"));
    ASSERT_TRUE(file);
    file.reset();
    EXPECT_TRUE(removeFile("ENG\\entry.bin").ok());
    EXPECT_EQ(removeFile("ENG\\entry.bin").error, FileError::NotFound);
}

}  // namespace
