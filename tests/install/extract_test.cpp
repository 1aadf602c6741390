// Unpacking real zip files into real temporary directories, with the status
// lines captured by a stream on a socket pair.

#include "install/extract.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "install/status_stream.h"
#include "support/files.h"
#include "support/package_data.h"
#include "support/status_capture.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::ZipEntry;

using testsupport::namesIn;
using testsupport::patternedBytes;

namespace {

unsigned modeOf(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class ExtractArchive : public testsupport::StatusCapture {
protected:
    void SetUp() override {
        StatusCapture::SetUp();
        fs::current_path(downloads_);
    }

    // Writes the package into the working directory and unpacks it by its
    // relative name, as the installation does.
    bool extract(const std::string& zip, const std::string& into) {
        testsupport::writeFile(fs::current_path().string() + "/package.zip", zip);
        return extractArchive("package.zip", into.c_str());
    }
    bool extract(const std::string& zip) { return extract(zip, models_); }
};

TEST_F(ExtractArchive, UnpacksNestedFilesAndDirectoriesByteExact) {
    const std::string big = patternedBytes(700 * 1024, 7);
    testsupport::writeFile(models_ + "/lang/replaced.txt", std::string(5000, 'o'));
    testsupport::writeFile(models_ + "/untouched.txt", "mine");

    ASSERT_TRUE(extract(testsupport::buildZip({
        {.name = "voices", .directory = true},
        {.name = "a/b/c.bin", .data = "nested"},
        {.name = "big.bin", .data = big, .deflate = true},
        {.name = "lang/replaced.txt", .data = "new"},
    }))) << lines();

    EXPECT_EQ(lines(), "");
    EXPECT_TRUE(fs::is_directory(models_ + "/voices"));
    EXPECT_EQ(modeOf(models_ + "/voices"), 0755u);
    EXPECT_EQ(modeOf(models_ + "/a"), 0755u);
    EXPECT_EQ(modeOf(models_ + "/a/b"), 0755u);
    EXPECT_EQ(readFile(models_ + "/a/b/c.bin"), "nested");
    EXPECT_TRUE(readFile(models_ + "/big.bin") == big)
        << "big.bin holds " << fs::file_size(models_ + "/big.bin") << " bytes, not the "
        << big.size() << " of the entry";
    EXPECT_EQ(readFile(models_ + "/lang/replaced.txt"), "new");
    EXPECT_EQ(readFile(models_ + "/untouched.txt"), "mine");
    EXPECT_EQ(fs::current_path(), downloads_);
}

TEST_F(ExtractArchive, PackagesWithoutEntriesExtractNothing) {
    for (const std::string& package : {std::string(), testsupport::buildZip({})}) {
        SCOPED_TRACE("package of " + std::to_string(package.size()) + " bytes");
        EXPECT_TRUE(extract(package));
        EXPECT_EQ(lines(), "");
        EXPECT_TRUE(namesIn(models_).empty());
        EXPECT_EQ(fs::current_path(), downloads_);
    }
}

TEST_F(ExtractArchive, FileThatIsNotAnArchiveLeavesTheWorkingDirectory) {
    EXPECT_FALSE(extract("this is plain text, no archive at all\n"));
    EXPECT_EQ(lines(), "ERROR 1.1: zip_open failed: 19\r\n");
    EXPECT_EQ(fs::current_path(), downloads_);
}

TEST_F(ExtractArchive, UnreadableEntryStopsWithItsIndexAndKeepsEarlierFiles) {
    std::string zip = testsupport::buildZip({
        {.name = "one.bin", .data = "1"},
        {.name = "two", .directory = true},
        {.name = "two/three.bin", .data = "3"},
        {.name = "four.bin", .data = "4444"},
        {.name = "five.bin", .data = "5"},
    });
    EXPECT_FALSE(extract(testsupport::withUnsupportedMethod(zip, "four.bin")));
    EXPECT_EQ(lines(), "ERROR 1.2: zip_fopen_index(3) failed\r\n");
    EXPECT_EQ(namesIn(models_), (std::set<std::string>{"one.bin", "two", "two/three.bin"}));
    EXPECT_EQ(fs::current_path(), downloads_);
}

TEST_F(ExtractArchive, EntriesNamingPlacesOutsideAreRefusedAndWriteNothing) {
    const std::string outsideRoot = "/vornick-extract-escape-" + std::to_string(getpid()) + ".bin";
    struct Case {
        std::string name;
        bool directory;
    };
    const std::vector<Case> cases = {
        {"../x.bin", false}, {outsideRoot, false}, {"a/../../x.bin", false},
        {"..", false},       {"..\\x.bin", false}, {"sub\\..\\..\\x.bin", false},
        {"\\x.bin", false},  {"C:x.bin", false},   {"models/../../x", true},
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.name);
        fs::remove_all(models_);
        fs::create_directories(models_);
        stream_.used = stream_.sent = 0;

        EXPECT_FALSE(extract(testsupport::buildZip({
            {.name = "first.bin", .data = "kept"},
            {.name = refused.name, .data = "escaped", .directory = refused.directory},
            {.name = "last.bin", .data = "never"},
        })));
        std::string shown = refused.directory ? refused.name + "/" : refused.name;
        EXPECT_EQ(lines(), "ERROR 1.3: fopen(" + shown + ") failed\r\n");
        EXPECT_EQ(namesIn(models_), std::set<std::string>{"first.bin"});
        EXPECT_EQ(namesIn(root_.path()),
                  (std::set<std::string>{"downloads", "downloads/package.zip", "models",
                                         "models/first.bin"}));
        EXPECT_FALSE(fs::exists(outsideRoot));
        EXPECT_EQ(fs::current_path(), downloads_);
    }
}

TEST_F(ExtractArchive, NamesNoFileCanBeCreatedForFailWithTheCutName) {
    const std::string longName(300, 'n');
    struct Case {
        std::string name;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"", "ERROR 1.3: fopen() failed\r\n"},
        {longName, "ERROR 1.3: fopen(" + longName.substr(0, 259) + ") failed\r\n"},
    };
    for (const Case& unwritable : cases) {
        SCOPED_TRACE(unwritable.name.size());
        stream_.used = stream_.sent = 0;
        EXPECT_FALSE(extract(testsupport::buildZip({{.name = unwritable.name, .data = "x"}})));
        EXPECT_EQ(lines(), unwritable.line);
    }
    EXPECT_EQ(cases[1].line.size(), 286u);
    EXPECT_TRUE(namesIn(models_).empty());
}

TEST_F(ExtractArchive, UnreachableExtractionDirectoryWritesNowhere) {
    std::string zip = testsupport::buildZip({
        {.name = "voices", .directory = true},
        {.name = "a/b.bin", .data = "b"},
        {.name = "c.bin", .data = "c"},
    });
    EXPECT_FALSE(extract(zip, root_.file("missing")));
    EXPECT_EQ(lines(), "ERROR 1.3: fopen(a/b.bin) failed\r\n");
    EXPECT_EQ(namesIn(root_.path()),
              (std::set<std::string>{"downloads", "downloads/package.zip", "models"}));
    EXPECT_EQ(fs::current_path(), downloads_);
}

TEST_F(ExtractArchive, ReadAndWriteFailuresEndTheExtractionNamingTheEntry) {
    struct Case {
        std::string what;
        std::string zip;
        std::string line;
    };
    const std::string big = patternedBytes(100 * 1024, 3);
    const std::vector<Case> cases = {
        {"corrupt stored data",
         testsupport::withCorruptData(
             testsupport::buildZip(
                 {{.name = "first.bin", .data = "intact"}, {.name = "bad.bin", .data = big}}),
             "bad.bin"),
         "ERROR 1.6: zip_fread(bad.bin) failed\r\n"},
        // full.bin is a link to /dev/full: every write reports a full disk.
        {"large entry on a full disk",
         testsupport::buildZip({{.name = "first.bin", .data = "intact"},
                                {.name = "full.bin", .data = big, .deflate = true}}),
         "ERROR 1.7: fwrite(full.bin) failed\r\n"},
        {"small entry on a full disk, seen at the close",
         testsupport::buildZip(
             {{.name = "first.bin", .data = "intact"}, {.name = "full.bin", .data = "tiny"}}),
         "ERROR 1.7: fwrite(full.bin) failed\r\n"},
    };
    for (const Case& failing : cases) {
        SCOPED_TRACE(failing.what);
        fs::remove_all(models_);
        fs::create_directories(models_);
        fs::create_symlink("/dev/full", models_ + "/full.bin");
        stream_.used = stream_.sent = 0;

        EXPECT_FALSE(extract(failing.zip));
        EXPECT_EQ(lines(), failing.line);
        EXPECT_EQ(readFile(models_ + "/first.bin"), "intact");
        EXPECT_EQ(fs::current_path(), downloads_);
    }
}

TEST_F(ExtractArchive, WorkingDirectoryLongerThanAPathBufferIsRestored) {
    std::string deep = downloads_;
    while (deep.size() <= 400) deep += "/" + std::string(40, 'd');
    fs::create_directories(deep);
    fs::current_path(deep);

    EXPECT_TRUE(extract(testsupport::buildZip({{.name = "f.bin", .data = "f"}}))) << lines();
    EXPECT_EQ(readFile(models_ + "/f.bin"), "f");
    EXPECT_EQ(fs::current_path(), deep);
}

}  // namespace
