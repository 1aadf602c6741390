// Parameters found in a request's bytes: no socket needed, so these run on
// every platform.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/request_text.h"

namespace {

// A `value` of nullopt means the name with its '=' was not found at all. An empty string means it
// was found with nothing after it, and the comparison below tells the two apart.
struct ParameterCase {
    const char* name;
    std::string request;
    const char* parameter;
    std::optional<std::string> value;
};

TEST(FindParameter, SearchesTheWholeRequestForNameAndEquals) {
    const std::vector<ParameterCase> cases = {
        {"plain line", "get_model_version\r\nlangCode=ENG\r\n\r\n", "langCode", "ENG"},
        {"absent", "get_model_version\r\n\r\n", "langCode", std::nullopt},
        {"empty value is an empty text", "x\r\nlangCode=\r\n\r\n", "langCode", ""},
        {"a letter before the name still matches", "x\r\nxlangCode=FRA\r\n\r\n", "langCode", "FRA"},
        {"a blank before '=' does not", "x\r\nlangCode =FRA\r\n\r\n", "langCode", std::nullopt},
        {"first match wins", "x\r\nlangCode=A\r\nlangCode=B\r\n\r\n", "langCode", "A"},
        {"match inside another value", "x\r\nproxy=url=http://a\r\nurl=http://b\r\n\r\n", "url",
         "http://a"},
        {"case matters", "x\r\nLANGCODE=A\r\n\r\n", "langCode", std::nullopt},
        {"value keeps blanks and '='", "x\r\nsha1= a=b \r\n\r\n", "sha1", " a=b "},
        {"value ends at a lone LF", "x\nurl=abc\ndef", "url", "abc"},
        {"value runs to the end of the bytes", "x\r\nurl=abc", "url", "abc"},
        {"name at the very end has no '='", "x\r\nurl", "url", std::nullopt},
    };
    for (const auto& c : cases) {
        // Bytes and size are passed separately, so a value with no line end after it stops at the
        // size given.
        EXPECT_EQ(findParameter(c.request.data(), c.request.size(), c.parameter), c.value)
            << c.name;
    }
}

}  // namespace
