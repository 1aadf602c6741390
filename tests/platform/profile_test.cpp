/*
 * Writes each entry of the shared case tables to a file and reads one value back through
 * readProfileString, then covers what the tables cannot express. Those further tests deal with the
 * capacity limit, files that cannot be read, bytes that are not UTF-8, and a file edited between
 * two calls.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <string>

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

TEST_F(ProfileLimits, MissingOrUnreadableFileYieldsTheDefault) {
    std::string missing = dir.file("none.cfg");
    EXPECT_EQ(readProfileString("S", "A", "dflt", 259, missing.c_str()), "dflt");
    // On Linux a directory can be opened read-only and fails only when read, unlike the missing
    // file above.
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
