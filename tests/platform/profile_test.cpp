#include "platform/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/text_encoding.h"
#include "profile_cases.h"
#include "support/files.h"

namespace {

using profilecases::ProfileCase;

class ProfileFile : public ::testing::TestWithParam<ProfileCase> {
protected:
    testsupport::TempDir dir;
};

TEST_P(ProfileFile, YieldsTheExpectedValue) {
    const ProfileCase& c = GetParam();
    std::string path = dir.file("test.cfg");
    testsupport::writeFile(path, c.content);
    // The tables spell out "DEFAULT" as the expected value where nothing is found, so the two must
    // change together. Capacity 500 is longer than any value they expect.
    std::string value = readProfileString(c.section, c.key, "DEFAULT", 500, path.c_str());
    EXPECT_EQ(value, c.expected) << c.behaviour << "\nfile:\n" << c.content;
}

INSTANTIATE_TEST_SUITE_P(Syntax, ProfileFile, ::testing::ValuesIn(profilecases::kSyntax));
INSTANTIATE_TEST_SUITE_P(Encodings, ProfileFile, ::testing::ValuesIn(profilecases::kEncodings));

class ProfileLimits : public ::testing::Test {
protected:
    testsupport::TempDir dir;
};

TEST_F(ProfileLimits, LongValueIsReadWholeAndCutToCapacityLessOne) {
    std::string value(600, 'v');
    value[498] = 'L';  // the last byte kept with capacity 500
    std::string path = dir.file("long.cfg");
    testsupport::writeFile(path, "[Settings]\nServiceName=" + value + "\n");

    std::string read = readProfileString("Settings", "ServiceName", "", 500, path.c_str());
    // Capacity 500 keeps indexes 0 to 498, so the result must end in the 'L'. One byte fewer loses
    // it and one more adds a 'v'.
    EXPECT_EQ(read, value.substr(0, 499)) << "came back with " << read.size() << " bytes";
    EXPECT_EQ(readProfileString("Settings", "ServiceName", "", 1000, path.c_str()), value);
    // Capacity 1 leaves room for no text at all.
    EXPECT_EQ(readProfileString("Settings", "ServiceName", "", 1, path.c_str()), "");
}

TEST_F(ProfileLimits, DefaultIsCutToCapacityLessOne) {
    std::string missing = dir.file("none.cfg");
    EXPECT_EQ(readProfileString("S", "A", "abcdef", 4, missing.c_str()), "abc");
}

// UTF-16 BE with its mark, as some editors save "Unicode big endian".
std::string utf16BigEndian(std::u16string_view text, bool withMark) {
    std::string bytes = withMark ? "\xFE\xFF" : "";
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit >> 8));
        bytes.push_back(static_cast<char>(unit & 0xFF));
    }
    return bytes;
}

// What the reader tells of the file, beside the value: a missing file is
// the only one that means "no settings"; one that cannot be read or
// decoded gives the default too, but is told apart with its reason.
TEST_F(ProfileLimits, TellsAMissingFileFromOneThatCannotBeReadOrDecoded) {
    struct Case {
        const char* behaviour;
        std::string content;  // written to the file unless it is a directory or missing
        enum { File, Directory, None } kind;
        ProfileFileState file;
        std::string value;
        bool fromFile;
    };
    const std::string plain = "[S]\r\nA=1\r\n";
    const Case cases[] = {
        {"a file with the key", plain, Case::File, ProfileFileState::Read, "1", true},
        {"a file without the key", "[S]\nB=2\n", Case::File, ProfileFileState::Read, "dflt", false},
        {"an empty file", "", Case::File, ProfileFileState::Read, "dflt", false},
        {"no file", "", Case::None, ProfileFileState::Missing, "dflt", false},
        {"a directory in the file's place", "", Case::Directory, ProfileFileState::Unreadable,
         "dflt", false},
        {"UTF-16 BE with its mark", utf16BigEndian(u"[S]\r\nA=1\r\n", true), Case::File,
         ProfileFileState::Undecodable, "dflt", false},
        {"UTF-16 LE without its mark", profilecases::utf16LittleEndian(u"[S]\r\nA=1\r\n").substr(2),
         Case::File, ProfileFileState::Undecodable, "dflt", false},
        {"UTF-16 BE without its mark", utf16BigEndian(u"[S]\r\nA=1\r\n", false), Case::File,
         ProfileFileState::Undecodable, "dflt", false},
        {"UTF-32 LE with its mark", std::string("\xFF\xFE\0\0[\0\0\0", 8), Case::File,
         ProfileFileState::Undecodable, "dflt", false},
        {"zero bytes after the text, as a power cut may leave them", plain + std::string(64, '\0'),
         Case::File, ProfileFileState::Read, "1", true},
        {"zero bytes after UTF-16 LE text",
         profilecases::utf16LittleEndian(u"[S]\r\nA=1\r\n") + std::string(64, '\0'), Case::File,
         ProfileFileState::Read, "1", true},
    };
    int round = 0;
    for (const Case& c : cases) {
        std::string path = dir.file("outcome" + std::to_string(round++) + ".cfg");
        if (c.kind == Case::File) testsupport::writeFile(path, c.content);
        if (c.kind == Case::Directory) std::filesystem::create_directory(path);
        ProfileOutcome outcome;
        outcome.reason = "stale";
        std::string value = readProfileString("S", "A", "dflt", 259, path.c_str(), &outcome);
        EXPECT_EQ(value, c.value) << c.behaviour;
        EXPECT_EQ(outcome.file, c.file) << c.behaviour;
        EXPECT_EQ(outcome.fromFile, c.fromFile) << c.behaviour;
        EXPECT_EQ(outcome.fullLength, c.value.size()) << c.behaviour;
        bool told =
            c.file == ProfileFileState::Unreadable || c.file == ProfileFileState::Undecodable;
        EXPECT_EQ(outcome.reason.empty(), !told) << c.behaviour << ": " << outcome.reason;
        if (c.file == ProfileFileState::Unreadable) {
            EXPECT_NE(outcome.reason.find("(error "), std::string::npos) << outcome.reason;
        }
    }
    ProfileOutcome none;
    EXPECT_EQ(readProfileString("S", "A", "dflt", 259, "", &none), "dflt");
    EXPECT_EQ(none.file, ProfileFileState::Missing) << "an empty path names no file";
}

TEST_F(ProfileLimits, TellsTheWholeLengthOfAValueCutToCapacity) {
    std::string path = dir.file("long.cfg");
    testsupport::writeFile(path, "[D]\nPath=" + std::string(313, 'p') + "\n");
    ProfileOutcome outcome;
    EXPECT_EQ(readProfileString("D", "Path", "", 259, path.c_str(), &outcome).size(), 258u);
    EXPECT_TRUE(outcome.fromFile);
    EXPECT_EQ(outcome.fullLength, 313u);
}

TEST_F(ProfileLimits, BytesThatAreNoUtf8AreReadInTheLegacyCodePage) {
    // "modèles" saved in Windows-1252: on Windows the value comes back in
    // UTF-8 (the machine's ANSI code page); where text is UTF-8 anyway the
    // bytes stay as they are.
    const std::string legacy = "C:\\VData\\mod\xE8les\\";
    std::string path = dir.file("ansi.cfg");
    testsupport::writeFile(path, "[D]\r\nPath=" + legacy + "\r\n");
    // Starts as the raw bytes, which remain the expected value if the conversion leaves its output
    // alone.
    std::string expected = legacy;
    legacyCodePageToUtf8(legacy, expected);
    std::string value = readProfileString("D", "Path", "", 259, path.c_str());
    EXPECT_EQ(value, expected);
    EXPECT_EQ(isValidUtf8(value), isValidUtf8(expected));
}

TEST_F(ProfileLimits, EveryCallReadsTheFileAnew) {
    std::string path = dir.file("edit.cfg");
    testsupport::writeFile(path, "[S]\nA=before\n");
    EXPECT_EQ(readProfileString("S", "A", "", 259, path.c_str()), "before");
    // Rewritten at once under the same path, so contents remembered from the first call would show
    // up as "before".
    testsupport::writeFile(path, "[S]\nA=after\n");
    EXPECT_EQ(readProfileString("S", "A", "", 259, path.c_str()), "after");
}

}  // namespace
