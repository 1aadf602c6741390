// The shape of the tree, read from the sources themselves: each folder
// includes only its own headers and those of the layers below it, operating
// system headers appear only in the platform's back-end folders, and
// compiler-specific extensions only in the platform layer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSourceRoot = fs::path(VORNICK_SOURCE_DIR) / "src";

// Which project folders each folder may include from.
const std::map<std::string, std::set<std::string>> kAllowedLayers = {
    {"platform", {"platform"}},
    {"protocol", {"protocol", "platform"}},
    {"digest", {"digest", "platform"}},
    {"transfer", {"transfer", "digest", "protocol", "platform"}},
    {"archive", {"archive", "digest", "protocol", "platform"}},
    {"install", {"install", "transfer", "archive", "digest", "protocol", "platform"}},
    {"supervisor", {"supervisor", "platform"}},
    {"server", {"server", "install", "transfer", "archive", "digest", "platform", "protocol"}},
    {"service",
     {"service", "server", "supervisor", "install", "transfer", "archive", "digest", "platform",
      "protocol"}},
    {"client", {"client", "platform", "protocol"}},
};

// Headers that bring operating system calls, by name or by folder prefix.
const std::vector<std::string> kPosixHeaders = {
    "unistd.h", "sys/",    "arpa/",  "netinet/",  "netdb.h",  "signal.h",  "csignal",
    "spawn.h",  "fcntl.h", "poll.h", "pthread.h", "dirent.h", "termios.h", "systemd/"};
// No entry here ends in '/', so startsWithAny compares whole names: io.h matches itself, while
// sys/io.h is caught by the sys/ prefix of the list above.
const std::vector<std::string> kWindowsHeaders = {
    "windows.h", "winsock2.h", "ws2tcpip.h", "winsvc.h", "io.h", "direct.h", "process.h"};

struct Include {
    std::string header;
    // True for angle brackets, false for quotes. The layer test skips angled headers, and the
    // operating system test skips quoted ones.
    bool angled;
    int line;
};

struct SourceFile {
    fs::path path;
    std::string relative;  // to src/, with '/'
    std::vector<Include> includes;
    std::string text;
};

// Each test calls this and gets its own copy. The order is that of the directory iterator, which
// is unspecified, so no check may depend on it. Preprocessor conditions are not evaluated: an
// include inside an #if for another platform is recorded like the rest.
std::vector<SourceFile> readTree() {
    std::vector<SourceFile> files;
    // Group 1 is the opening mark and group 2 the header name. The anchor allows just white space
    // before the #, so a directive behind // is not counted.
    const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    for (const auto& entry : fs::recursive_directory_iterator(kSourceRoot)) {
        std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
        SourceFile file;
        file.path = entry.path();
        // generic_string writes '/' on Windows too; folderOf and the prefix checks below rely on
        // that character.
        file.relative = fs::relative(entry.path(), kSourceRoot).generic_string();
        std::ifstream in(entry.path());
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            file.text += line + "\n";
            std::smatch match;
            if (std::regex_search(line, match, include)) {
                file.includes.push_back({match[2].str(), match[1].str() == "<", number});
            }
        }
        files.push_back(std::move(file));
    }
    return files;
}

// "platform/socket.h" gives "platform". Without a '/' find returns npos and the whole name comes
// back, so a file directly in src/ is looked up under its own name and fails as a folder without a
// layer.
std::string folderOf(const std::string& relative) {
    return relative.substr(0, relative.find('/'));
}

bool startsWithAny(const std::string& header, const std::vector<std::string>& prefixes) {
    for (const std::string& prefix : prefixes) {
        bool folder = prefix.back() == '/';
        // A prefix such as sys/ takes in sys/wait.h; any other entry must equal the whole header,
        // which is why signal.h and csignal are both listed.
        if (folder ? header.rfind(prefix, 0) == 0 : header == prefix) return true;
    }
    return false;
}

std::string where(const SourceFile& file, const Include& include) {
    return file.relative + ":" + std::to_string(include.line) + " includes " + include.header;
}

TEST(layering, TheTreeIsReadWhole) {
    std::set<std::string> seen;
    for (const SourceFile& file : readTree()) seen.insert(file.relative);
    for (const char* expected :
         {"service/main.cpp", "platform/socket.h", "client/main.cpp", "server/command_server.cpp",
          "install/install.cpp", "transfer/download.cpp", "archive/staging.cpp",
          "digest/sha1.cpp"}) {
        EXPECT_TRUE(seen.count(expected)) << expected << " was not found under " << kSourceRoot;
    }
}

TEST(layering, EachFolderIncludesOnlyItsOwnLayerAndTheLayersBelow) {
    for (const SourceFile& file : readTree()) {
        std::string folder = folderOf(file.relative);
        auto allowed = kAllowedLayers.find(folder);
        // ASSERT rather than EXPECT, because the iterator is dereferenced below and must not be
        // end(). A new folder under src/ needs a row in kAllowedLayers first.
        ASSERT_NE(allowed, kAllowedLayers.end()) << "a folder without a layer: " << folder;
        for (const Include& include : file.includes) {
            if (include.angled || include.header.find('/') == std::string::npos) continue;
            std::string layer = folderOf(include.header);
            if (!kAllowedLayers.count(layer)) continue;  // not a project header
            EXPECT_TRUE(allowed->second.count(layer)) << where(file, include);
        }
    }
}

TEST(layering, OperatingSystemHeadersOnlyInTheirBackEnd) {
    for (const SourceFile& file : readTree()) {
        bool posix = file.relative.rfind("platform/posix/", 0) == 0;
        bool windows = file.relative.rfind("platform/win32/", 0) == 0;
        for (const Include& include : file.includes) {
            if (!include.angled) continue;
            if (startsWithAny(include.header, kPosixHeaders)) {
                EXPECT_TRUE(posix) << where(file, include);
            }
            if (startsWithAny(include.header, kWindowsHeaders)) {
                EXPECT_TRUE(windows) << where(file, include);
            }
        }
    }
}

TEST(layering, CompilerExtensionsOnlyInThePlatformLayer) {
    const std::regex extension(R"(__attribute__|__builtin_|__declspec)");
    for (const SourceFile& file : readTree()) {
        if (folderOf(file.relative) == "platform") continue;
        std::smatch match;
        EXPECT_FALSE(std::regex_search(file.text, match, extension))
            << file.relative << " uses " << match.str();
    }
}

}  // namespace
