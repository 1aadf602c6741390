// Unpacking real zip files into real temporary directories, with the status
// lines captured by a stream on a socket pair.

#include "install/extract.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/staging.h"
#include "install/leftovers.h"
#include "install/recovery.h"
#include "protocol/status_stream.h"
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
    void TearDown() override {
        setExtractionWorkers(0);
        StatusCapture::TearDown();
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

// Several workers write the staged files at once; what they install is what
// one writer in archive order installs. Entries share directories that the
// workers make at the same time, some span many copy pieces and writeback
// steps, and entries that meet (the same path, or one path the directory of
// the other) must keep their archive order.
TEST_F(ExtractArchive, SeveralWorkersInstallWhatOneWriterInstalls) {
    std::vector<ZipEntry> entries;
    std::map<std::string, std::string> expected;
    auto add = [&](const std::string& name, const std::string& data, bool deflate) {
        entries.push_back({.name = name, .data = data, .deflate = deflate});
        expected[name] = data;
    };
    add("shared/big.bin", patternedBytes(5 * 1024 * 1024, 11), true);
    // The second of the same path comes while the first is still being
    // written; the library stores no name twice, "./dup.bin" is the same path.
    entries.push_back(
        {.name = "dup.bin", .data = patternedBytes(3 * 1024 * 1024, 12), .deflate = true});
    add("Dup.bin", "another name, letter case aside", false);
    entries.push_back({.name = "./dup.bin", .data = "the second of two, which stays"});
    expected["dup.bin"] = "the second of two, which stays";
    for (int i = 0; i < 20; ++i) {
        add("shared/deep/" + std::to_string(i % 3) + "/" + std::to_string(i) + ".bin",
            patternedBytes(static_cast<size_t>(1000 + 40000 * i), static_cast<uint32_t>(i)),
            i % 2 == 0);
    }

    for (int workers : {1, 4, 8, 16}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        fs::remove_all(models_);
        fs::create_directories(models_);
        setExtractionWorkers(workers);
        clearLines();

        ASSERT_TRUE(extract(testsupport::buildZip(entries))) << lines();
        EXPECT_EQ(lines(), "");
        std::set<std::string> names;
        for (const auto& [name, data] : expected) {
            names.insert(name);
            for (size_t slash = name.find('/'); slash != std::string::npos;
                 slash = name.find('/', slash + 1)) {
                names.insert(name.substr(0, slash));
            }
            EXPECT_TRUE(readFile(models_ + "/" + name) == data) << name << " differs";
        }
        EXPECT_EQ(namesIn(models_), names);
        EXPECT_EQ(fs::current_path(), downloads_);
    }
}

// A failing entry among many: one line, the failure of the first failing
// entry in archive order, also when a later entry fails sooner (an
// unsupported method fails at once, a bad CRC only after the whole entry was
// read), and the old model as it was.
TEST_F(ExtractArchive, FirstFailingEntryInArchiveOrderIsTheOneReported) {
    const std::string big = patternedBytes(3 * 1024 * 1024, 5);
    auto manyWith = [](const std::string& early, const std::string& earlyData,
                       const std::string& late, const std::string& lateData) {
        std::vector<ZipEntry> entries = {{.name = "first.bin", .data = "new"}};
        for (int i = 0; i < 12; ++i) {
            // The later one is taken while the earlier one is still read.
            if (i == 0) entries.push_back({.name = early, .data = earlyData});
            if (i == 1) entries.push_back({.name = late, .data = lateData});
            entries.push_back({.name = "part/" + std::to_string(i) + ".bin",
                               .data = patternedBytes(50000, static_cast<uint32_t>(i))});
        }
        return testsupport::buildZip(entries);
    };
    const std::string slowFirst = testsupport::withUnsupportedMethod(
        testsupport::withCorruptData(manyWith("bad-crc.bin", big, "no-method.bin", "x"),
                                     "bad-crc.bin"),
        "no-method.bin");
    // Staged in order, the directory comes first and the file cannot be made.
    const std::string clash = manyWith("clash/inner.bin", "inner", "clash", "a file");
    const std::string fastFirst = testsupport::withCorruptData(
        testsupport::withUnsupportedMethod(manyWith("no-method.bin", "x", "bad-crc.bin", big),
                                           "no-method.bin"),
        "bad-crc.bin");
    struct Case {
        std::string what, zip, line;
    };
    const std::vector<Case> cases = {
        {"a bad CRC before an unsupported method", slowFirst,
         "ERROR 1.6: zip_fread(bad-crc.bin) failed\r\n"},
        {"an unsupported method before a bad CRC", fastFirst,
         "ERROR 1.2: zip_fopen_index(1) failed\r\n"},
        {"a file where an earlier entry made a directory", clash,
         "ERROR 1.3: fopen(clash) failed\r\n"},
    };
    for (int workers : {1, 4}) {
        for (const Case& failing : cases) {
            SCOPED_TRACE(failing.what + ", " + std::to_string(workers) + " workers");
            fs::remove_all(models_);
            fs::create_directories(models_);
            testsupport::writeFile(models_ + "/first.bin", "old");
            setExtractionWorkers(workers);
            clearLines();

            EXPECT_FALSE(extract(failing.zip));
            EXPECT_EQ(lines(), failing.line);
            EXPECT_EQ(namesIn(models_), std::set<std::string>{"first.bin"});
            EXPECT_EQ(readFile(models_ + "/first.bin"), "old");
            EXPECT_EQ(fs::current_path(), downloads_);
        }
    }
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

TEST_F(ExtractArchive, UnreadableEntryStopsWithItsIndexAndInstallsNothing) {
    testsupport::writeFile(models_ + "/one.bin", "old");
    std::string zip = testsupport::buildZip({
        {.name = "one.bin", .data = "1"},
        {.name = "two", .directory = true},
        {.name = "two/three.bin", .data = "3"},
        {.name = "four.bin", .data = "4444"},
        {.name = "five.bin", .data = "5"},
    });
    EXPECT_FALSE(extract(testsupport::withUnsupportedMethod(zip, "four.bin")));
    EXPECT_EQ(lines(), "ERROR 1.2: zip_fopen_index(3) failed\r\n");
    EXPECT_EQ(namesIn(models_), std::set<std::string>{"one.bin"});
    EXPECT_EQ(readFile(models_ + "/one.bin"), "old");
    EXPECT_EQ(fs::current_path(), downloads_);
}

// Refused before anything is written, whatever entries come before: names
// outside the extraction directory, names with a byte that could break or
// forge a status line (shown escaped), and the staging directories' names.
// The archive library hands over CR, LF and TAB as stored; it reads names
// with other control bytes as code page 437, which has none.
TEST_F(ExtractArchive, RefusedEntryNamesWriteNothing) {
    const std::string outsideRoot = "/vornick-extract-escape-" + std::to_string(getpid()) + ".bin";
    struct Case {
        std::string name;
        bool directory;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"../x.bin", false, "../x.bin"},
        {outsideRoot, false, outsideRoot},
        {"a/../../x.bin", false, "a/../../x.bin"},
        {"..", false, ".."},
        {"..\\x.bin", false, "..\\x.bin"},
        {"sub\\..\\..\\x.bin", false, "sub\\..\\..\\x.bin"},
        {"\\x.bin", false, "\\x.bin"},
        {"C:x.bin", false, "C:x.bin"},
        {"\\\\server\\share\\x.bin", false, "\\\\server\\share\\x.bin"},
        {"models/../../x", true, "models/../../x/"},
        {"ENG/.../x.bin", false, "ENG/.../x.bin"},
        {"ENG/. /x.bin", false, "ENG/. /x.bin"},
        {"ENG\\.. \\x.bin", false, "ENG\\.. \\x.bin"},
        {"a\r\nCOMPLETE", false, "a\\x0D\\x0ACOMPLETE"},
        {"lone\rreturn", false, "lone\\x0Dreturn"},
        {"tab\there", false, "tab\\x09here"},
        {"dir\n", true, "dir\\x0A/"},
        {".vornick-staging-0badc0de/x.bin", false, ".vornick-staging-0badc0de/x.bin"},
        {"a/.VORNICK-STAGING-0BADC0DE", true, "a/.VORNICK-STAGING-0BADC0DE/"},
        {".vornick-move-12345678", false, ".vornick-move-12345678"},
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.shown);
        fs::remove_all(models_);
        fs::create_directories(models_);
        testsupport::writeFile(models_ + "/first.bin", "old");
        clearLines();

        EXPECT_FALSE(extract(testsupport::buildZip({
            {.name = "first.bin", .data = "new"},
            {.name = "voices", .directory = true},
            {.name = refused.name, .data = "escaped", .directory = refused.directory},
            {.name = "last.bin", .data = "never"},
        })));
        EXPECT_EQ(lines(), "ERROR 1.3: fopen(" + refused.shown + ") failed\r\n");
        EXPECT_EQ(namesIn(root_.path()),
                  (std::set<std::string>{"downloads", "downloads/package.zip", "models",
                                         "models/first.bin"}));
        EXPECT_EQ(readFile(models_ + "/first.bin"), "old");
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

// Whatever the archive holds, an extraction directory that cannot be
// entered is a failure, and nothing is written anywhere.
TEST_F(ExtractArchive, UnreachableExtractionDirectoryFailsBeforeAnyEntry) {
    testsupport::writeFile(root_.file("plain-file"), "x");
    const std::string missing = root_.file("missing");
    const std::string notDirectory = root_.file("plain-file");
    struct Case {
        std::string what, zip, extractDir;
        int error;
    };
    const std::vector<Case> cases = {
        {"directories only, missing directory",
         testsupport::buildZip(
             {{.name = "voices", .directory = true}, {.name = "voices/en", .directory = true}}),
         missing, ENOENT},
        {"files, missing directory",
         testsupport::buildZip({{.name = "a/b.bin", .data = "b"}, {.name = "c.bin", .data = "c"}}),
         missing, ENOENT},
        {"no entries at all, missing directory", "", missing, ENOENT},
        {"directories only, a file in the directory's place",
         testsupport::buildZip({{.name = "voices", .directory = true}}), notDirectory, ENOTDIR},
    };
    for (const Case& unreachable : cases) {
        SCOPED_TRACE(unreachable.what);
        clearLines();
        EXPECT_FALSE(extract(unreachable.zip, unreachable.extractDir));
        EXPECT_EQ(lines(), "ERROR 1.9: Couldn't use extraction directory " +
                               unreachable.extractDir + " (error " +
                               std::to_string(unreachable.error) + ")\r\n");
        EXPECT_EQ(
            namesIn(root_.path()),
            (std::set<std::string>{"downloads", "downloads/package.zip", "models", "plain-file"}));
        EXPECT_EQ(fs::current_path(), downloads_);
    }
}

// Directories the extraction makes get 0755 whatever the umask; existing
// ones, also behind a symbolic link, keep their modes.
TEST_F(ExtractArchive, ExistingDirectoriesKeepTheirModes) {
    const std::string elsewhere = root_.file("elsewhere");
    fs::create_directories(models_ + "/private");
    fs::create_directories(elsewhere);
    chmod((models_ + "/private").c_str(), 0700);
    chmod(elsewhere.c_str(), 0711);
    fs::create_directory_symlink(elsewhere, models_ + "/linked");
    mode_t previous = umask(077);

    bool extracted = extract(testsupport::buildZip({
        {.name = "private", .directory = true},
        {.name = "private/voice.bin", .data = "v"},
        {.name = "linked", .directory = true},
        {.name = "linked/inner/x.bin", .data = "x"},
        {.name = "fresh/deeper", .directory = true},
    }));
    umask(previous);

    EXPECT_TRUE(extracted) << lines();
    EXPECT_EQ(modeOf(models_ + "/private"), 0700u);
    EXPECT_EQ(modeOf(elsewhere), 0711u);
    EXPECT_EQ(readFile(elsewhere + "/inner/x.bin"), "x");
    EXPECT_EQ(modeOf(elsewhere + "/inner"), 0755u);
    EXPECT_EQ(modeOf(models_ + "/fresh"), 0755u);
    EXPECT_EQ(modeOf(models_ + "/fresh/deeper"), 0755u);
}

// The start removes staging directories without a record (nothing of them
// was placed), and only names of the exact form the service makes: a
// user's look-alikes stay, whatever their letter case.
TEST_F(ExtractArchive, RecoveryRemovesOnlyTheServicesOwnNames) {
    const std::string outside = root_.file("outside");
    testsupport::writeFile(outside + "/kept.bin", "kept");
    testsupport::writeFile(models_ + "/.vornick-staging-1a2b3c4d/n/ENG/model.bin", "half");
    fs::create_directory_symlink(outside, models_ + "/.vornick-staging-1a2b3c4d/n/link");
    testsupport::writeFile(models_ + "/.vornick-move-0123abcd", "half a move");
    const std::set<std::string> userNames = {
        ".VORNICK-STAGING-77777777", ".VORNICK-STAGING-Backup",    ".vornick-staging-foo",
        ".vornick-staging-1a2b3c4",  ".vornick-staging-1a2b3c4d5", ".vornick-staging-1A2B3C4D",
        ".vornick-move-0123ABCD",    ".vornick-move.abcdef",       ".vornick-stage",
    };
    for (const std::string& name : userNames) {
        testsupport::writeFile(models_ + "/" + name + "/mine.txt", "the user's");
    }
    testsupport::writeFile(models_ + "/ENG/version.txt", "1.0.0\n");

    EXPECT_TRUE(recoverInstallations(models_.c_str(), models_.c_str()));
    EXPECT_TRUE(sweepMoveCopies(models_.c_str()));
    std::set<std::string> expected = {"ENG", "ENG/version.txt"};
    for (const std::string& name : userNames) {
        expected.insert(name);
        expected.insert(name + "/mine.txt");
    }
    EXPECT_EQ(namesIn(models_), expected);
    EXPECT_EQ(readFile(outside + "/kept.bin"), "kept") << "the sweep followed a link";
    EXPECT_FALSE(recoverInstallations(root_.file("missing").c_str(), "missing"));
}

TEST_F(ExtractArchive, CorruptEntryDataEndsTheExtractionAndInstallsNothing) {
    testsupport::writeFile(models_ + "/first.bin", "old");
    const std::string big = patternedBytes(100 * 1024, 3);
    EXPECT_FALSE(extract(
        testsupport::withCorruptData(testsupport::buildZip({{.name = "first.bin", .data = "intact"},
                                                            {.name = "bad.bin", .data = big}}),
                                     "bad.bin")));
    EXPECT_EQ(lines(), "ERROR 1.6: zip_fread(bad.bin) failed\r\n");
    EXPECT_EQ(namesIn(models_), std::set<std::string>{"first.bin"});
    EXPECT_EQ(readFile(models_ + "/first.bin"), "old");
    EXPECT_EQ(fs::current_path(), downloads_);
}

// A symbolic link in a file's place is replaced by the file, never written
// through: a link planted in the model directory cannot redirect a write.
TEST_F(ExtractArchive, FileReplacesALinkInItsPlace) {
    const std::string target = root_.file("target.bin");
    testsupport::writeFile(target, "target");
    fs::create_symlink(target, models_ + "/model.bin");
    EXPECT_TRUE(extract(testsupport::buildZip({{.name = "model.bin", .data = "new"}}))) << lines();
    EXPECT_FALSE(fs::is_symlink(models_ + "/model.bin"));
    EXPECT_EQ(readFile(models_ + "/model.bin"), "new");
    EXPECT_EQ(readFile(target), "target");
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
