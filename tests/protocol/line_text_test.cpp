#include "protocol/line_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct EchoCase {
    const char* behaviour;
    std::string text;
    std::string echoed;
};

TEST(PrintableText, EchoesEveryTextAsOneLineOfValidUtf8) {
    const EchoCase cases[] = {
        {"plain ASCII is kept", "en.zip", "en.zip"},
        {"UTF-8 of every length is kept", "mod\xC3\xA8les \xCE\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "mod\xC3\xA8les \xCE\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"line ends and escapes are escaped", "a\r\nb\x1B[2J\x7F", "a\\x0D\\x0Ab\\x1B[2J\\x7F"},
        {"a byte of another code page is escaped", "mod\xE8les", "mod\\xE8les"},
        {"a stray continuation byte is escaped", "a\x80z", "a\\x80z"},
        {"a cut sequence at the end is escaped byte by byte", "a\xE2\x82", "a\\xE2\\x82"},
        {"a cut sequence keeps the valid one after it", "\xE2\x82\xC3\xA8", "\\xE2\\x82\xC3\xA8"},
        {"overlong forms are escaped", "\xC0\xAF\xE0\x80\xAF", "\\xC0\\xAF\\xE0\\x80\\xAF"},
        {"surrogates are escaped", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"values past U+10FFFF are escaped", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"the largest code point is kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"bytes that never lead are escaped", "\xF5\xFF", "\\xF5\\xFF"},
        {"a NUL inside the text is escaped", std::string("a\0b", 3), "a\\x00b"},
    };
    for (const EchoCase& c : cases) {
        EXPECT_EQ(printableText(c.text), c.echoed) << c.behaviour;
    }
}

TEST(HasControlByte, FindsOnlyControlBytes) {
    EXPECT_TRUE(hasControlByte("a\tb"));
    EXPECT_TRUE(hasControlByte("\x7F"));
    EXPECT_FALSE(hasControlByte("mod\xE8les \xC3\xA8"));
}

TEST(PrintableText, CutsLongTextsToOneKibibyteNeverInsideAnEscapeOrACharacter) {
    const std::string kib(kMaxEchoBytes, 'a');
    std::string millionEcho;
    while (millionEcho.size() + 4 <= kMaxEchoBytes - 3) millionEcho += "\\x01";
    const std::vector<EchoCase> cases = {
        {"exactly the limit is kept whole", kib, kib},
        {"one byte more is cut with a mark", kib + "b", std::string(1021, 'a') + "..."},
        {"a cut never splits an escape", std::string(1019, 'a') + "\x01\x01",
         std::string(1019, 'a') + "..."},
        {"a cut never splits a UTF-8 character",
         std::string(1020, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9", std::string(1020, 'a') + "..."},
        {"a million control bytes give a kibibyte", std::string(1000000, '\x01'),
         millionEcho + "..."},
    };
    for (const EchoCase& c : cases) {
        std::string echo = printableText(c.text);
        EXPECT_EQ(echo, c.echoed) << c.behaviour;
        EXPECT_LE(echo.size(), kMaxEchoBytes) << c.behaviour;
    }
}

}  // namespace
