// What the configuration needs from the Windows back-end beyond the profile
// table (platform/profile_test.cpp, run here too): the executable's own
// path, and text saved in the ANSI code page.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/exe_path.h"
#include "platform/text_encoding.h"

namespace {

TEST(ExecutablePath, IsTheFullPathOfThisProgramInUtf8) {
    char path[501] = {};
    size_t length = executablePath(path, 500);
    ASSERT_GT(length, 4u);
    std::string text(path, length);
    EXPECT_EQ(text.substr(text.size() - 4), ".exe") << text;
    EXPECT_NE(text.find(":\\"), std::string::npos) << text;
    EXPECT_TRUE(isValidUtf8(text)) << text;

    // The same as the wide call's, so a folder outside the ANSI code page
    // comes back as it is.
    wchar_t wide[MAX_PATH + 1] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, wide, MAX_PATH), 0u);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string expected(static_cast<size_t>(bytes) - 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, expected.data(), bytes, nullptr, nullptr);
    EXPECT_EQ(text, expected);
}

TEST(ExecutablePath, IsCutToTheBoundAndReportsIt) {
    char path[8] = {};
    EXPECT_EQ(executablePath(path, 8), 8u);
    EXPECT_EQ(std::string(path, 3).substr(1), ":\\");
}

TEST(LegacyCodePage, AnsiTextBecomesUtf8) {
    std::string utf8 = "unchanged";
    ASSERT_TRUE(legacyCodePageToUtf8("", utf8));
    EXPECT_EQ(utf8, "");
    if (GetACP() != 1252)
        GTEST_SKIP() << "the test's bytes are Windows-1252; the code page is " << GetACP();
    ASSERT_TRUE(legacyCodePageToUtf8("mod\xE8les \x80", utf8));
    EXPECT_EQ(utf8, "mod\xC3\xA8les \xE2\x82\xAC");
}

}  // namespace
