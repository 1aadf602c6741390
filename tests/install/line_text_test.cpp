// Echoes of outside text in a reply or a journal line: escaped and cut.

#include "install/line_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct EchoCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(PrintableText, EscapesControlBytesAndCutsLongTextsToOneKibibyte) {
    const std::string kib(kMaxEchoBytes, 'a');
    const std::vector<EchoCase> cases = {
        {"plain text is kept", "name.zip", "name.zip"},
        {"control bytes escaped", "a\r\nb\x1b", "a\\x0D\\x0Ab\\x1B"},
        {"exactly the limit is kept whole", kib, kib},
        {"one byte more is cut with a mark", kib + "b", std::string(1021, 'a') + "..."},
        {"a cut never splits an escape", std::string(1019, 'a') + "\x01\x01",
         std::string(1019, 'a') + "..."},
        {"a cut never splits a UTF-8 character",
         std::string(1020, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9", std::string(1020, 'a') + "..."},
        {"a million control bytes give a kibibyte", std::string(1000000, '\x01'),
         [] {
             std::string start;
             while (start.size() + 4 <= 1021) start += "\\x01";
             return start + "...";
         }()},
    };
    for (const EchoCase& c : cases) {
        std::string echo = printableText(c.text);
        EXPECT_EQ(echo, c.expected) << c.name;
        EXPECT_LE(echo.size(), kMaxEchoBytes) << c.name;
    }
}

}  // namespace
