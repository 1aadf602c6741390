#include "platform/profile.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "platform/text_encoding.h"
#include "support/files.h"

namespace {

struct ProfileCase {
    const char* behaviour;
    std::string content;
    const char* section;
    const char* key;
    std::string expected;
};

// Test names in listings show the behaviour, not the record's bytes.
void PrintTo(const ProfileCase& c, std::ostream* out) {
    for (char ch : std::string(c.behaviour).substr(0, 60))
        *out << (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
}

class ProfileFile : public ::testing::TestWithParam<ProfileCase> {
protected:
    testsupport::TempDir dir;
};

TEST_P(ProfileFile, YieldsTheExpectedValue) {
    const ProfileCase& c = GetParam();
    std::string path = dir.file("test.cfg");
    testsupport::writeFile(path, c.content);
    std::string value = readProfileString(c.section, c.key, "DEFAULT", 500, path.c_str());
    EXPECT_EQ(value, c.expected) << c.behaviour << "\nfile:\n" << c.content;
}

const std::string longComment = "; " + std::string(10000, 'x') + "\n";

INSTANTIATE_TEST_SUITE_P(
    Syntax, ProfileFile,
    ::testing::Values(
        ProfileCase{"names ignore letter case", "[settings]\nSERVICENAME=A\n", "Settings",
                    "ServiceName", "A"},
        ProfileCase{"blanks around names and values are trimmed",
                    "  [ Settings ]  \n \t ServiceName \t=  spaced value \t \n", "Settings",
                    "ServiceName", "spaced value"},
        ProfileCase{"double quotes are removed, blanks inside kept", "[S]\nA=\"  quoted  \"\n", "S",
                    "A", "  quoted  "},
        ProfileCase{"single quotes are removed", "[S]\nA='x y'\n", "S", "A", "x y"},
        ProfileCase{"only one pair of quotes is removed", "[S]\nA=\"\"x\"\"\n", "S", "A", "\"x\""},
        ProfileCase{"quotes that do not match stay", "[S]\nA=\"x'\n", "S", "A", "\"x'"},
        ProfileCase{"a lone quote stays", "[S]\nA=\"\n", "S", "A", "\""},
        ProfileCase{"a value may hold '='", "[S]\nA=x=y\n", "S", "A", "x=y"},
        ProfileCase{"';' and '#' lines are comments", "[S]\n;A=semicolon\n  # A=hash\nA=real\n",
                    "S", "A", "real"},
        ProfileCase{"a commented section header opens no section",
                    ";[S]\nA=outside\n[S]\nA=inside\n", "S", "A", "inside"},
        ProfileCase{"keys before any section belong to none", "A=outside\n[S]\nB=1\n", "S", "A",
                    "DEFAULT"},
        ProfileCase{"the first of repeated keys wins", "[S]\nA=first\nA=second\n", "S", "A",
                    "first"},
        ProfileCase{"the first matching section wins", "[S]\nA=first\n[s]\nA=second\n", "S", "A",
                    "first"},
        ProfileCase{"a later section of the same name is not searched", "[S]\nA=1\n[S]\nB=2\n", "S",
                    "B", "DEFAULT"},
        ProfileCase{"a key of another section is not taken", "[Other]\nA=x\n[S]\nB=y\n", "S", "A",
                    "DEFAULT"},
        ProfileCase{"CR LF line ends", "[S]\r\nA=1\r\nB=2\r\n", "S", "B", "2"},
        ProfileCase{"a UTF-8 byte-order mark is skipped", "\xEF\xBB\xBF[S]\nA=1\n", "S", "A", "1"},
        ProfileCase{"a last line without line end", "[S]\nA=end", "S", "A", "end"},
        ProfileCase{"a very long line does not disturb the next",
                    "[S]\n" + longComment + "A=after\n", "S", "A", "after"},
        ProfileCase{"a key present with an empty value yields the empty text", "[S]\nA=\nB=1\n",
                    "S", "A", ""},
        ProfileCase{"a missing section yields the default", "[S]\nA=1\n", "T", "A", "DEFAULT"},
        ProfileCase{"a missing key yields the default", "[S]\nA=1\n", "S", "B", "DEFAULT"},
        ProfileCase{"a line without '=' is no key", "[S]\nA\nA=set\n", "S", "A", "set"}));

// UTF-16 LE with its mark, as an editor saves "Unicode" text.
std::string utf16LittleEndian(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

// The same value, a directory outside ASCII, whichever way the file is saved.
const std::string kModels = "C:\\VData\\mod\xC3\xA8les \xCE\xA9\xF0\x9F\x98\x80\\";

INSTANTIATE_TEST_SUITE_P(
    Encodings, ProfileFile,
    ::testing::Values(
        ProfileCase{"UTF-8 without a mark", "[D]\nPath=" + kModels + "\n", "D", "Path", kModels},
        ProfileCase{"UTF-8 with a mark", "\xEF\xBB\xBF[D]\r\nPath=" + kModels + "\r\n", "D", "Path",
                    kModels},
        ProfileCase{
            "UTF-16 LE with a mark",
            utf16LittleEndian(u"[D]\r\nPath=C:\\VData\\mod\u00E8les \u03A9\U0001F600\\\r\n"), "D",
            "Path", kModels},
        ProfileCase{"UTF-16 LE names ignore letter case", utf16LittleEndian(u"[d]\r\nPATH=x\r\n"),
                    "D", "Path", "x"},
        ProfileCase{"UTF-16 LE lone surrogate and odd last byte give U+FFFD",
                    utf16LittleEndian(u"[D]\nA=x") + std::string("\x00\xD8", 2) +
                        utf16LittleEndian(u"y\n").substr(2) + "z",
                    "D", "A", "x\xEF\xBF\xBDy"},
        ProfileCase{"a UTF-16 LE file whose key is missing yields the default",
                    utf16LittleEndian(u"[D]\r\nOther=1\r\n"), "D", "Path", "DEFAULT"}));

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
    EXPECT_EQ(read, value.substr(0, 499)) << "came back with " << read.size() << " bytes";
    EXPECT_EQ(readProfileString("Settings", "ServiceName", "", 1000, path.c_str()), value);
    EXPECT_EQ(readProfileString("Settings", "ServiceName", "", 1, path.c_str()), "");
}

TEST_F(ProfileLimits, DefaultIsCutToCapacityLessOne) {
    std::string missing = dir.file("none.cfg");
    EXPECT_EQ(readProfileString("S", "A", "abcdef", 4, missing.c_str()), "abc");
}

TEST_F(ProfileLimits, MissingOrUnreadableFileYieldsTheDefault) {
    std::string missing = dir.file("none.cfg");
    EXPECT_EQ(readProfileString("S", "A", "dflt", 259, missing.c_str()), "dflt");
    EXPECT_EQ(readProfileString("S", "A", "dflt", 259, dir.path().c_str()), "dflt")
        << "a directory as file";
    EXPECT_EQ(readProfileString("S", "A", "dflt", 259, ""), "dflt");
}

TEST_F(ProfileLimits, BytesThatAreNoUtf8AreReadInTheLegacyCodePage) {
    // "modèles" saved in Windows-1252: on Windows the value comes back in
    // UTF-8 (the machine's ANSI code page); where text is UTF-8 anyway the
    // bytes stay as they are.
    const std::string legacy = "C:\\VData\\mod\xE8les\\";
    std::string path = dir.file("ansi.cfg");
    testsupport::writeFile(path, "[D]\r\nPath=" + legacy + "\r\n");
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
    testsupport::writeFile(path, "[S]\nA=after\n");
    EXPECT_EQ(readProfileString("S", "A", "", 259, path.c_str()), "after");
}

}  // namespace
