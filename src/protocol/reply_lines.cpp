#include "protocol/reply_lines.h"

#include <cstdlib>

#include "protocol/numbered_lines.h"
#include "protocol/protocol.h"

namespace {

// More digits than any result code has; it keeps the number within an int.
constexpr size_t kMaxCodeDigits = 6;

}  // namespace

bool isErrorLine(const std::string& text) {
    return text.rfind(kErrorLinePrefix, 0) == 0;
}

bool transferResultCode(const std::string& text, int* code) {
    const std::string prefix = kTransferFailedLinePrefix;
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    std::string digits = text.substr(prefix.size());
    if (digits.empty() || digits.size() > kMaxCodeDigits ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *code = std::atoi(digits.c_str());
    return true;
}
