#include "service/config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "support/files.h"

namespace {

struct ExecutableCase {
    std::string executable;
    std::optional<std::string> configPath;  // nullopt: not located
};

// Test names in listings show the behaviour, not the record's bytes.
void PrintTo(const ExecutableCase& c, std::ostream* out) {
    for (char ch : std::string(c.executable).substr(0, 60))
        *out << (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
}

class ConfigPathFromExecutable : public ::testing::TestWithParam<ExecutableCase> {};

TEST_P(ConfigPathFromExecutable, FollowsTheExecutablesDirectory) {
    const ExecutableCase& c = GetParam();
    std::string path = "unchanged";
    bool located = configPathFromExecutable(c.executable.data(), c.executable.size(), path);
    if (c.configPath) {
        EXPECT_TRUE(located) << c.executable;
        EXPECT_EQ(path, *c.configPath) << c.executable;
    } else {
        EXPECT_FALSE(located) << c.executable << " gave " << path;
        EXPECT_EQ(path, "unchanged") << "set although not located";
    }
}

// An executable path of exactly 500 bytes, its '/' at position 494: only
// 500 - 494 = 6 bytes of the name fit, so the path ends at its 501st character.
const std::string longDirectory = "/" + std::string(493, 'd');

INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigPathFromExecutable,
    ::testing::Values(
        ExecutableCase{"/opt/VornickServices/vornick-controller.bin",
                       "/opt/VornickServices/VornickServices.cfg"},
        ExecutableCase{"/x.bin", "/VornickServices.cfg"},
        ExecutableCase{"/a/.bin", "/a/VornickServices.cfg"},
        ExecutableCase{"/a/ctl.ex", std::nullopt}, ExecutableCase{"/a/ctl.exex", std::nullopt},
        ExecutableCase{"/a/ctl", std::nullopt}, ExecutableCase{"ctl.bin", std::nullopt},
        ExecutableCase{"C:\\Services\\ctl.exe", std::nullopt}, ExecutableCase{".bin", std::nullopt},
        ExecutableCase{"a.b", std::nullopt}, ExecutableCase{"", std::nullopt},
        ExecutableCase{longDirectory + "/c.bin", longDirectory + "/Vornic"},
        ExecutableCase{std::string(480, 'd') + "/c.bin",
                       std::string(480, 'd') + "/VornickServices.cfg"}));

TEST(ConfigPathFromExecutable, LongPathIsCutAtItsFiveHundredFirstCharacter) {
    std::string path;
    std::string executable = longDirectory + "/c.bin";
    ASSERT_EQ(executable.size(), 500u);
    ASSERT_TRUE(configPathFromExecutable(executable.data(), executable.size(), path));
    EXPECT_EQ(path.size(), 501u);
}

TEST(LocateConfigFile, TestExecutableWithoutExtensionIsNotLocated) {
    // This test runs as "config_test", a name without a three-character
    // extension, so the rule refuses it and the file read stays as it was.
    testsupport::TempDir dir;
    std::string before = dir.file("before/VornickServices.cfg");
    testsupport::writeFile(before, "[Settings]\nServiceName=Before\n");
    setConfigFilePath(before);
    EXPECT_FALSE(locateConfigFile());
    EXPECT_EQ(readConfigString("Settings", "ServiceName", "VornickController", 500), "Before");
}

// The profile reader's own rules are tabled in platform/profile_test.cpp;
// what is left here is which file readConfigString reads.
TEST(ReadConfigString, ReadsTheFileSetAsTheConfiguration) {
    testsupport::TempDir dir;
    std::string first = dir.file("first/VornickServices.cfg");
    std::string second = dir.file("second/VornickServices.cfg");
    testsupport::writeFile(first, "[Settings]\nServiceName=First\n");
    testsupport::writeFile(second, "[Settings]\nServiceName=Second\n");

    setConfigFilePath(first);
    EXPECT_EQ(readConfigString("Settings", "ServiceName", "VornickController", 500), "First");
    setConfigFilePath(second);
    EXPECT_EQ(readConfigString("Settings", "ServiceName", "VornickController", 500), "Second");
    setConfigFilePath(dir.file("none/VornickServices.cfg"));
    EXPECT_EQ(readConfigString("Settings", "ServiceName", "VornickController", 500),
              "VornickController");
}

// The journal hears of a file that cannot be read once for each spell of
// it, and of a value cut at its capacity once for each key and length.
TEST(ReadConfigString, TellsAnUnreadableFileOncePerSpellAndACutValueOncePerLength) {
    testsupport::TempDir dir;
    std::string path = dir.file("VornickServices.cfg");
    std::string directory = dir.file("directory.cfg");
    std::filesystem::create_directory(directory);
    const std::string problem =
        "configuration file " + directory + " cannot be read: it is a directory (error 21)";
    auto journal = [](const auto& reads) {
        ::testing::internal::CaptureStdout();
        reads();
        return ::testing::internal::GetCapturedStdout();
    };

    setConfigFilePath(directory);
    std::string value;
    std::string told;
    EXPECT_EQ(journal([&] {
                  EXPECT_FALSE(readConfigSetting("S", "A", "dflt", 259, &value, &told));
                  readConfigString("S", "B", "", 259);
              }),
              problem +
                  "; defaults apply until it can be read, and running managed processes "
                  "are left alone\n");
    EXPECT_EQ(value, "dflt");
    EXPECT_EQ(told, problem);

    testsupport::writeFile(
        path, "[D]\nPath=" + std::string(313, 'p') + "\nShort=" + std::string(258, 's') + "\n");
    setConfigFilePath(path);
    const std::string cut =
        "configuration: [D] Path cannot be used whole: it is 313 bytes "
        "long, and only its first 258 bytes (its capacity) are used\n";
    EXPECT_EQ(journal([&] {
                  EXPECT_TRUE(readConfigSetting("D", "Path", "", 259, &value, &told));
                  readConfigString("D", "Path", "", 259);
                  readConfigString("D", "Short", "", 259);
              }),
              cut);
    EXPECT_EQ(value, std::string(258, 'p'));

    // A new spell of the same problem is told again.
    setConfigFilePath(directory);
    EXPECT_EQ(journal([&] { readConfigString("S", "A", "", 259); }).find(problem), 0u);
}

}  // namespace
