#include "service/config.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/console.h"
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

// What the journal has been told. Values are read on the main thread, the
// service thread, the supervisor's worker and the request server's thread
// alike, so this is shared under its lock; allocated once and never freed,
// since a thread may still read a value while static destructors run.
struct Told {
    std::mutex mutex;
    // The problem of the current spell of an unreadable file, "" while it reads.
    std::string problem;
    // The cut values told so far ("section\nkey\nlength"). The keys are the
    // service's own few, so the set stays small; past kCutReportsBound
    // entries (an administrator editing one value over and over) further
    // cuts are not told again.
    std::set<std::string> cuts;
};
constexpr size_t kCutReportsBound = 64;

Told& told() {
    static Told* instance = new Told;
    return *instance;
}

std::string problemText(const ProfileOutcome& outcome) {
    const char* what = outcome.file == ProfileFileState::Undecodable ? "decoded" : "read";
    return std::string("configuration file ") + configPath + " cannot be " + what + ": " +
           outcome.reason;
}

bool unreadable(const ProfileOutcome& outcome) {
    return outcome.file == ProfileFileState::Unreadable ||
           outcome.file == ProfileFileState::Undecodable;
}

// Tells what the journal has not been told yet about one reading.
void tellOutcome(const char* section, const char* key, size_t capacity,
                 const ProfileOutcome& outcome) {
    Told& state = told();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (unreadable(outcome)) {
        std::string problem = problemText(outcome);
        if (problem != state.problem) {
            state.problem = problem;
            printLine(
                "%s; defaults apply until it can be read, and running managed processes are "
                "left alone\n",
                problem.c_str());
        }
        return;
    }
    state.problem.clear();
    size_t room = capacity == 0 ? 0 : capacity - 1;
    if (!outcome.fromFile || outcome.fullLength <= room) return;
    std::string cut = std::string(section) + "\n" + key + "\n" + std::to_string(outcome.fullLength);
    if (state.cuts.size() >= kCutReportsBound || !state.cuts.insert(cut).second) return;
    // %lu, not %zu: the Windows C runtime's printf family knows no z.
    printLine(
        "configuration: [%s] %s cannot be used whole: it is %lu bytes long, and only its "
        "first %lu bytes (its capacity) are used\n",
        section, key, static_cast<unsigned long>(outcome.fullLength),
        static_cast<unsigned long>(room));
}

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

void setConfigFilePath(const std::string& path) {
    size_t length = std::min(path.size(), kConfigPathCapacity - 1);
    memcpy(configPath, path.data(), length);
    configPath[length] = '\0';
}

bool readConfigSetting(const char* section, const char* key, const char* defaultValue,
                       size_t capacity, std::string* value, std::string* problem) {
    ProfileOutcome outcome;
    *value = readProfileString(section, key, defaultValue, capacity, configPath, &outcome);
    tellOutcome(section, key, capacity, outcome);
    if (!unreadable(outcome)) return true;
    if (problem != nullptr) *problem = problemText(outcome);
    return false;
}

std::string readConfigString(const char* section, const char* key, const char* defaultValue,
                             size_t capacity) {
    std::string value;
    readConfigSetting(section, key, defaultValue, capacity, &value, nullptr);
    return value;
}

bool readSlotSettingFromConfig(void* /*userData*/, const char* section, const char* key,
                               size_t capacity, std::string* value, std::string* problem) {
    return readConfigSetting(section, key, "", capacity, value, problem);
}

int readDownloadConnections() {
    std::string text = readConfigString("Downloader", "downloadConnections", "", 8);
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') return kDefaultDownloadConnections;
    return static_cast<int>(std::clamp<long>(value, 1, kMaxDownloadConnections));
}
