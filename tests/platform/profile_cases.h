#pragma once
// The profile reader's behaviour as a table of files and the values read
// from them: run against the service's reader on every system
// (profile_test.cpp), and on Windows against the system's own reader too
// (win32/win32_system_profile_test.cpp).

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace profilecases {

struct ProfileCase {
    const char* behaviour;
    std::string content;
    const char* section;
    const char* key;
    std::string expected;
};

// Test names in listings show the behaviour, not the record's bytes.
inline void PrintTo(const ProfileCase& c, std::ostream* out) {
    for (char ch : std::string(c.behaviour).substr(0, 60))
        *out << (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
}

inline const std::string longComment = "; " + std::string(10000, 'x') + "\n";

// The file's syntax, as both readers take it.
inline const std::vector<ProfileCase> kSyntax = {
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
    ProfileCase{"';' and '#' lines are comments", "[S]\n;A=semicolon\n  # A=hash\nA=real\n", "S",
                "A", "real"},
    ProfileCase{"a commented section header opens no section", ";[S]\nA=outside\n[S]\nA=inside\n",
                "S", "A", "inside"},
    ProfileCase{"keys before any section belong to none", "A=outside\n[S]\nB=1\n", "S", "A",
                "DEFAULT"},
    ProfileCase{"the first of repeated keys wins", "[S]\nA=first\nA=second\n", "S", "A", "first"},
    ProfileCase{"the first matching section wins", "[S]\nA=first\n[s]\nA=second\n", "S", "A",
                "first"},
    ProfileCase{"a later section of the same name is not searched", "[S]\nA=1\n[S]\nB=2\n", "S",
                "B", "DEFAULT"},
    ProfileCase{"a key of another section is not taken", "[Other]\nA=x\n[S]\nB=y\n", "S", "A",
                "DEFAULT"},
    ProfileCase{"CR LF line ends", "[S]\r\nA=1\r\nB=2\r\n", "S", "B", "2"},
    ProfileCase{"a UTF-8 byte-order mark is skipped", "\xEF\xBB\xBF[S]\nA=1\n", "S", "A", "1"},
    ProfileCase{"a last line without line end", "[S]\nA=end", "S", "A", "end"},
    ProfileCase{"a very long line does not disturb the next", "[S]\n" + longComment + "A=after\n",
                "S", "A", "after"},
    ProfileCase{"a key present with an empty value yields the empty text", "[S]\nA=\nB=1\n", "S",
                "A", ""},
    ProfileCase{"a missing section yields the default", "[S]\nA=1\n", "T", "A", "DEFAULT"},
    ProfileCase{"a missing key yields the default", "[S]\nA=1\n", "S", "B", "DEFAULT"},
    ProfileCase{"a line without '=' is no key", "[S]\nA\nA=set\n", "S", "A", "set"}};

// UTF-16 LE with its mark, as an editor saves "Unicode" text.
inline std::string utf16LittleEndian(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

// The same value, a directory outside ASCII, whichever way the file is saved.
inline const std::string kModels = "C:\\VData\\mod\xC3\xA8les \xCE\xA9\xF0\x9F\x98\x80\\";

// The encodings a file may be saved in; the service's reader only (the
// system's takes UTF-8 without a mark as ANSI).
inline const std::vector<ProfileCase> kEncodings = {
    ProfileCase{"UTF-8 without a mark", "[D]\nPath=" + kModels + "\n", "D", "Path", kModels},
    ProfileCase{"UTF-8 with a mark", "\xEF\xBB\xBF[D]\r\nPath=" + kModels + "\r\n", "D", "Path",
                kModels},
    ProfileCase{"UTF-16 LE with a mark",
                utf16LittleEndian(u"[D]\r\nPath=C:\\VData\\mod\u00E8les \u03A9\U0001F600\\\r\n"),
                "D", "Path", kModels},
    ProfileCase{"UTF-16 LE names ignore letter case", utf16LittleEndian(u"[d]\r\nPATH=x\r\n"), "D",
                "Path", "x"},
    ProfileCase{"UTF-16 LE lone surrogate and odd last byte give U+FFFD",
                utf16LittleEndian(u"[D]\nA=x") + std::string("\x00\xD8", 2) +
                    utf16LittleEndian(u"y\n").substr(2) + "z",
                "D", "A", "x\xEF\xBF\xBDy"},
    ProfileCase{"a UTF-16 LE file whose key is missing yields the default",
                utf16LittleEndian(u"[D]\r\nOther=1\r\n"), "D", "Path", "DEFAULT"}};

}  // namespace profilecases
