// The system's profile reader behind readProfileString, and the
// executable's own path, as locateConfigFile uses them.

#include <windows.h>

#include <string>

#include "platform/exe_path.h"
#include "platform/profile.h"
#include "win32_test_support.h"

namespace {

using win32test::TemporaryDirectoryTest;

class ProfileReader : public TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        path_ = win32test::utf8(root() / "VornickServices.cfg");
        win32test::writeWholeFile(path_,
                                  "[Settings]\r\n"
                                  "ServiceName=Configured\r\n"
                                  "Quoted=\"C:\\Program Files\\x\"\r\n"
                                  "Single='one two'\r\n"
                                  "Padded =   spaced value  \r\n"
                                  "Long=0123456789\r\n"
                                  "Empty=\r\n"
                                  "[process0]\r\n"
                                  "commandline=child.exe arg\r\n");
    }
    std::string read(const char* section, const char* key, const char* fallback,
                     size_t capacity = 500) {
        return readProfileString(section, key, fallback, capacity, path_.c_str());
    }
    std::string path_;
};

TEST_F(ProfileReader, GivesValuesAsTheSystemReaderDoes) {
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"Settings", "ServiceName", "Configured"},
        {"SETTINGS", "servicename", "Configured"},     // names without regard to case
        {"Process0", "CommandLine", "child.exe arg"},  // the same both ways
        {"Settings", "Quoted", "C:\\Program Files\\x"},
        {"Settings", "Single", "one two"},
        {"Settings", "Padded", "spaced value"},
        {"Settings", "Empty", ""},  // present but empty: not the default
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.section, c.key, "default"), c.expected) << c.section << "/" << c.key;
    }
}

TEST_F(ProfileReader, CutsToOneByteLessThanTheCapacity) {
    EXPECT_EQ(read("Settings", "Long", "", 5), "0123");
    EXPECT_EQ(read("Settings", "Missing", "abcdefgh", 4), "abc");
    EXPECT_EQ(read("Settings", "Long", "", 1), "");
}

TEST_F(ProfileReader, GivesTheDefaultForAMissingKeySectionOrFile) {
    EXPECT_EQ(read("Settings", "Missing", "VornickController"), "VornickController");
    EXPECT_EQ(read("Process1", "CommandLine", ""), "");
    std::string missingFile = win32test::utf8(root() / "absent.cfg");
    EXPECT_EQ(readProfileString("Settings", "ServiceName", "fallback", 500, missingFile.c_str()),
              "fallback");
}

TEST_F(ProfileReader, ReadsTheFileAnewAtEveryCall) {
    EXPECT_EQ(read("Settings", "ServiceName", ""), "Configured");
    win32test::writeWholeFile(path_, "[Settings]\r\nServiceName=Edited\r\n");
    EXPECT_EQ(read("Settings", "ServiceName", ""), "Edited");
}

TEST(ExecutablePath, IsTheFullPathOfThisProgram) {
    char path[501] = {};
    size_t length = executablePath(path, 500);
    ASSERT_GT(length, 4u);
    std::string text(path, length);
    EXPECT_EQ(text.substr(text.size() - 4), ".exe") << text;
    EXPECT_NE(text.find(":\\"), std::string::npos) << text;
    EXPECT_NE(GetFileAttributesA(text.c_str()), INVALID_FILE_ATTRIBUTES) << text;
}

}  // namespace
