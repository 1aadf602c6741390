#include "client/service_config.h"

#include <cstdio>
#include <filesystem>

#include "platform/exe_path.h"
#include "platform/files.h"
#include "platform/locations.h"
#include "platform/profile.h"

namespace {

// Room for the client's own path, however deep it is installed.
constexpr size_t kExecutablePathBound = 4096;
// The service's shortest command line that it starts (process_slots.cpp).
constexpr size_t kMinimumCommandLineLength = 5;
// Only whether the command line reaches that length matters.
constexpr size_t kCommandLineCapacity = 64;
const char kConfigName[] = "VornickServices.cfg";

bool isFile(const std::string& path) {
    FileKind kind = FileKind::Missing;
    return pathKind(path.c_str(), true, &kind).ok() && kind == FileKind::File;
}

// The directory of the client's executable, ending in its separator; empty
// when it cannot be told.
std::string clientDirectory() {
    char path[kExecutablePathBound];
    size_t length = executablePath(path, sizeof path);
    if (length == 0) return "";
    std::string directory(path, length);
    size_t separator = directory.find_last_of(std::string("/") + kPathSeparator);
    if (separator == std::string::npos) return "";
    directory.resize(separator + 1);
    return directory;
}

}  // namespace

std::string findServiceConfig() {
    std::string directory = clientDirectory();
    if (directory.empty()) return "";
    for (const std::string& candidate :
         {directory + kConfigName, directory + kServiceConfigFromClient}) {
        // Named without its "..": the path is shown to the user.
        if (isFile(candidate)) return std::filesystem::path(candidate).lexically_normal().string();
    }
    return "";
}

bool serviceRunsFromBuildTree() {
    std::string directory = clientDirectory();
    if (directory.empty()) return false;
    std::string beside = directory + kConfigName;
    return beside != directory + kServiceConfigFromClient && isFile(beside);
}

bool slotHasNoCommandLine(const std::string& path, int slot) {
    char section[32];
    std::snprintf(section, sizeof section, "Process%d", slot);
    std::string commandLine =
        readProfileString(section, "CommandLine", "", kCommandLineCapacity, path.c_str());
    return commandLine.size() < kMinimumCommandLineLength;
}
