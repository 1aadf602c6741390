// Configuration files of any content through the profile reader. Each input
// is written over one temporary file, made at the first run and removed at
// exit, and the settings the service asks for are read from it.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/profile.h"

namespace {

struct Setting {
    const char* section;
    const char* key;
    size_t capacity;
};

// The service's own settings and capacities, and capacities at the edges.
const Setting kSettings[] = {
    {"Settings", "ServiceName", 500},
    {"Process0", "CommandLine", 500},
    {"process1", "workingdir", 500},
    {"Controller", "speechEngineVersionFilePath", 259},
    {"Downloader", "speechModelExtractPath", 259},
    {"a", "b", 1},
    {"a", "b", 0},
    {"", "", 16},
};

constexpr const char* kDefault = "<no value>";

std::string profilePath;

void removeProfile() {
    unlink(profilePath.c_str());
}

const std::string& profileFile() {
    if (profilePath.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/vornick-fuzz-profile-XXXXXX";
        int fd = mkstemp(pattern.data());
        if (fd < 0) std::abort();
        close(fd);
        profilePath = pattern;
        std::atexit(removeProfile);
    }
    return profilePath;
}

void fail(const char* what, const Setting& setting, const std::string& value) {
    std::fprintf(stderr, "%s: [%s] %s with capacity %zu gave %zu bytes\n", what, setting.section,
                 setting.key, setting.capacity, value.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = profileFile();
    std::string_view contents(reinterpret_cast<const char*>(data), size);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) std::abort();

    for (const Setting& setting : kSettings) {
        std::string value = readProfileString(setting.section, setting.key, kDefault,
                                              setting.capacity, path.c_str());
        size_t limit = setting.capacity == 0 ? 0 : setting.capacity - 1;
        if (value.size() > limit) fail("value does not fit the capacity", setting, value);
        // A value comes from one line of the file, or is the default cut short.
        if (value.find('\n') != std::string::npos) fail("value spans lines", setting, value);
        if (contents.find(value) == std::string_view::npos &&
            std::string_view(kDefault).substr(0, value.size()) != value) {
            fail("value is neither from the file nor the default", setting, value);
        }
        // A smaller capacity cuts the same value shorter.
        if (setting.capacity > 4) {
            std::string shorter =
                readProfileString(setting.section, setting.key, kDefault, 4, path.c_str());
            if (value.compare(0, 3, shorter) != 0) fail("cut is not a prefix", setting, shorter);
        }
    }
    return 0;
}
