/*
 * Draws the random digits for the service's own names, tells such names by exact length, prefix
 * and digit set, and clears a directory of matching entries of one kind.
 */
#include "install/leftovers.h"

#include <random>
#include <string>
#include <vector>

#include "platform/locations.h"

bool hasServiceForm(std::string_view name, std::string_view prefix) {
    // With the length settled first, the later cut at the prefix's end cannot start past the name
    // and throw.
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

bool removeLeftovers(const char* directory, bool (*isLeftover)(std::string_view name),
                     FileKind kind) {
    std::vector<std::string> names;
    if (!listDirectory(directory, &names).ok()) return false;
    bool removed = true;
    for (const std::string& name : names) {
        if (!isLeftover(name)) continue;
        std::string path = std::string(directory) + kPathSeparator + name;
        FileKind found = FileKind::Missing;
        // An entry whose kind cannot be read, or is another, is passed over without spoiling the
        // result; only a failed removal does that.
        if (!pathKind(path.c_str(), false, &found).ok() || found != kind) continue;
        if (!removeTree(path.c_str()).ok()) removed = false;
    }
    return removed;
}
