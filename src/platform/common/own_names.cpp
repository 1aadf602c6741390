#include "platform/own_names.h"

#include <random>

bool hasServiceForm(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kRandomPartLength ||
        name.substr(0, prefix.size()) != prefix) {
        return false;
    }
    for (char c : name.substr(prefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string randomPart() {
    static const char kDigits[] = "0123456789abcdef";
    std::random_device source;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string part;
    for (size_t i = 0; i < kRandomPartLength; ++i) part.push_back(kDigits[digit(source)]);
    return part;
}
