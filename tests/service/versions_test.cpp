/*
 * Checks how a version text is read from a file and how the two version callbacks find that file.
 * The table cases call readVersionLine directly on files of chosen content, and the callback tests
 * go through a configuration file written to a temporary directory. The configuration path is
 * shared by the whole process, so the callback fixture sets it again before each test. Failed
 * lookups and refused language codes both yield "0.0.0", so the refusal tests create the files
 * that would otherwise be read.
 */
#include "service/versions.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "service/config.h"
#include "support/files.h"

namespace {

// The behaviour text serves both as the listed test name and as the message of a failed
// comparison.
struct VersionCase {
    const char* behaviour;
    std::string content;
    std::string expected;
};

// Test names in listings show the behaviour, not the record's bytes.
void PrintTo(const VersionCase& c, std::ostream* out) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    for (char ch : std::string(c.behaviour).substr(0, 60))
        *out << (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
}

class VersionLine : public ::testing::TestWithParam<VersionCase> {
protected:
    testsupport::TempDir dir;
};

TEST_P(VersionLine, IsTheFirstLineWithOneLineEndRemoved) {
    const VersionCase& c = GetParam();
    std::string path = dir.file("version.txt");
    testsupport::writeFile(path, c.content);
    char line[kVersionLineCapacity];
    EXPECT_EQ(std::string(readVersionLine(path.c_str(), line)), c.expected) << c.behaviour;
}

// Exactly one line-end character goes: "1.2.3\r\n" loses its LF and keeps the CR. Text is limited
// to 31 characters, and a line of exactly 31 loses nothing to its LF. An empty file gives the
// constant, but an empty first line gives the empty text.
INSTANTIATE_TEST_SUITE_P(
    Contents, VersionLine,
    ::testing::Values(VersionCase{"LF removed", "1.2.3\n", "1.2.3"},
                      VersionCase{"only one character of CR LF removed", "1.2.3\r\n", "1.2.3\r"},
                      VersionCase{"a lone CR removed", "1.2.3\r", "1.2.3"},
                      VersionCase{"no line end at all", "1.2.3", "1.2.3"},
                      VersionCase{"only the first line", "1.2.3\n4.5.6\n", "1.2.3"},
                      VersionCase{"a 40-character line yields 31", std::string(40, '7') + "\n",
                                  std::string(31, '7')},
                      VersionCase{"31 characters and LF keep all 31", std::string(31, '8') + "\n",
                                  std::string(31, '8')},
                      VersionCase{"an empty file", "", "0.0.0"},
                      VersionCase{"an empty first line is the empty text", "\n2.0\n", ""}));

TEST(VersionLineFile, MissingFileYieldsTheConstant) {
    testsupport::TempDir dir;
    char line[kVersionLineCapacity];
    EXPECT_STREQ(readVersionLine(dir.file("absent").c_str(), line), "0.0.0");
    EXPECT_STREQ(readVersionLine(dir.path().c_str(), line), "0.0.0") << "a directory";
}

TEST(VersionLineFile, ResultIsTheCallersBuffer) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("v"), "1.0\n");
    char line[kVersionLineCapacity];
    // Both sides are char pointers, so this compares addresses, not text.
    EXPECT_EQ(readVersionLine(dir.file("v").c_str(), line), line);
}

class VersionCallbacks : public ::testing::Test {
protected:
    // The path is set before the file is written, which works because the tests call the callbacks
    // only after SetUp.
    void SetUp() override {
        setConfigFilePath(configPath);
        configure(extract);
    }
    // The whole file is replaced, so a test can call this again to change the extraction
    // directory.
    void configure(const std::string& extractDirectory) {
        testsupport::writeFile(
            configPath, "[Controller]\nspeechEngineVersionFilePath=" + dir.file("engine.txt") +
                            "\n[Downloader]\nspeechModelExtractPath=" + extractDirectory + "\n");
    }

    // This must stay the first member: the next two are initialized from it, in order of
    // declaration.
    testsupport::TempDir dir;
    std::string configPath = dir.file("VornickServices.cfg");
    std::string extract = dir.file("models/");
};

TEST_F(VersionCallbacks, EngineVersionFollowsTheConfiguredFileAtEveryCall) {
    EXPECT_STREQ(engineVersion(0), "0.0.0") << "no engine version file yet";
    testsupport::writeFile(dir.file("engine.txt"), "1.0.0\n");
    EXPECT_STREQ(engineVersion(0), "1.0.0");
    testsupport::writeFile(dir.file("other.txt"), "1.1.0\n");
    // The path in the configuration changes while engine.txt keeps its content, so "1.1.0" can
    // come only from reading the configuration again.
    testsupport::writeFile(
        configPath, "[Controller]\nspeechEngineVersionFilePath=" + dir.file("other.txt") + "\n");
    EXPECT_STREQ(engineVersion(0), "1.1.0");
}

TEST_F(VersionCallbacks, ModelVersionReadsTheLanguagesDirectory) {
    testsupport::writeFile(extract + "ENG/version.txt", "2.1.0\n");
    testsupport::writeFile(extract + "version.txt", "9.9.9\n");
    EXPECT_STREQ(modelVersion(0, "ENG"), "2.1.0");
    EXPECT_STREQ(modelVersion(0, ""), "9.9.9")
        << "the empty code reads the extraction directory's own file";
    EXPECT_STREQ(modelVersion(0, "FRA"), "0.0.0");
}

TEST_F(VersionCallbacks, ModelVersionRefusesCodesThatLeaveTheirDirectory) {
    // Each of these files exists, so only the refusal yields "0.0.0".
    testsupport::writeFile(extract + "a/b/version.txt", "1\n");
    testsupport::writeFile(extract + "a\\b/version.txt", "2\n");
    // From the extraction directory, the code .. leads to this file. The writes above have already
    // created that directory, so the path would resolve.
    testsupport::writeFile(dir.file("version.txt"), "3\n");
    for (const char* code : {"a/b", "a\\b", ".."}) {
        EXPECT_STREQ(modelVersion(0, code), "0.0.0") << "language code " << code;
    }
    testsupport::writeFile(extract + "..ENG/version.txt", "4\n");
    EXPECT_STREQ(modelVersion(0, "..ENG"), "4") << "only the exact code .. is refused";
}

// The directory and the code are joined as they stand: "models" and "ENG" give "modelsENG". A
// configured directory therefore needs its own final slash.
TEST_F(VersionCallbacks, ModelVersionAddsNoSeparatorBeforeTheCode) {
    configure(dir.file("models"));
    testsupport::writeFile(dir.file("modelsENG/version.txt"), "3.0.0\n");
    EXPECT_STREQ(modelVersion(0, "ENG"), "3.0.0");
}

TEST_F(VersionCallbacks, ModelVersionPathIsCutAt258Characters) {
    // Directory + code + "/version.t" is exactly 258 characters: the cut
    // path names this file, and the whole path would not.
    size_t codeLength = 258 - extract.size() - std::string("/version.t").size();
    ASSERT_GT(codeLength, 0u);
    ASSERT_LE(codeLength, 255u) << "temporary directory too long for this test";
    std::string code(codeLength, 'c');
    testsupport::writeFile(extract + code + "/version.t", "cut\n");
    testsupport::writeFile(extract + code + "/version.txt", "whole\n");
    EXPECT_STREQ(modelVersion(0, code.c_str()), "cut");
}

TEST_F(VersionCallbacks, EachCallbackKeepsItsOwnLine) {
    testsupport::writeFile(dir.file("engine.txt"), "1.0.0\n");
    testsupport::writeFile(extract + "ENG/version.txt", "2.0.0\n");
    // Both pointers are kept and compared only after the second call. With one shared buffer, the
    // engine's text would by then read "2.0.0".
    const char* engine = engineVersion(0);
    const char* model = modelVersion(0, "ENG");
    EXPECT_STREQ(engine, "1.0.0") << "the model lookup overwrote the engine's line";
    EXPECT_STREQ(model, "2.0.0");
}

}  // namespace
