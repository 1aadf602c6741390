// Command lines split into words the way a POSIX shell splits them, with no
// expansion of any kind.

#include <string>
#include <vector>

#include "platform/process.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Inside double quotes a backslash keeps its meaning only before these.
bool escapableInDoubleQuotes(char c) {
    return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

}  // namespace

bool splitCommandLine(const char* commandLine, std::vector<std::string>* wordsOut) {
    std::vector<std::string>& words = *wordsOut;
    words.clear();
    std::string word;
    bool inWord = false;  // a word has begun, even one that is still empty ('')
    const char* p = commandLine;
    while (*p != '\0') {
        char c = *p++;
        if (isBlank(c)) {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
            continue;
        }
        inWord = true;
        if (c == '\\') {
            if (*p == '\0') return false;
            word += *p++;
        } else if (c == '\'') {
            while (*p != '\0' && *p != '\'') word += *p++;
            if (*p == '\0') return false;
            ++p;
        } else if (c == '"') {
            while (*p != '\0' && *p != '"') {
                if (*p == '\\' && p[1] != '\0' && escapableInDoubleQuotes(p[1])) {
                    if (p[1] != '\n') word += p[1];  // backslash-newline joins lines
                    p += 2;
                } else {
                    word += *p++;
                }
            }
            if (*p == '\0') return false;
            ++p;
        } else {
            word += c;
        }
    }
    if (inWord) words.push_back(word);
    return true;
}
