#include "service/config.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/exe_path.h"
#include "platform/locations.h"
#include "platform/profile.h"
#include "transfer/download.h"

namespace {

// The executable path is read with this bound, so a configuration path never
// exceeds kExecutablePathBound + 1 characters.
constexpr size_t kExecutablePathBound = 500;
constexpr char kConfigFileName[] = "VornickServices.cfg";

// Written once on the main thread before any other thread exists, read-only
// afterwards; constant-initialised, so it is valid before main() too.
char configPath[kConfigPathCapacity];

}  // namespace

bool configPathFromExecutable(const char* executable, size_t length, std::string& path) {
    if (length <= 4 || length > kExecutablePathBound) return false;
    if (executable[length - 4] != '.') return false;

    std::string cut(executable, length - 4);
    size_t slash = cut.rfind(kPathSeparator);
    if (slash == std::string::npos) return false;

    cut.resize(slash + 1);
    size_t room = kExecutablePathBound - slash;
    cut.append(kConfigFileName, std::min(room, sizeof kConfigFileName - 1));
    path = cut;
    return true;
}

bool locateConfigFile() {
    char executable[kExecutablePathBound + 1];
    size_t length = executablePath(executable, kExecutablePathBound);
    executable[length] = '\0';

    std::string path;
    if (!configPathFromExecutable(executable, length, path)) return false;
    setConfigFilePath(path);
    return true;
}

const char* configFilePath() {
    return configPath;
}

void setConfigFilePath(const std::string& path) {
    size_t length = std::min(path.size(), kConfigPathCapacity - 1);
    memcpy(configPath, path.data(), length);
    configPath[length] = '\0';
}

std::string readConfigString(const char* section, const char* key, const char* defaultValue,
                             size_t capacity) {
    return readProfileString(section, key, defaultValue, capacity, configPath);
}

int readDownloadConnections() {
    std::string text = readConfigString("Downloader", "downloadConnections", "", 8);
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') return kDefaultDownloadConnections;
    return static_cast<int>(std::clamp<long>(value, 1, kMaxDownloadConnections));
}
