// Package files of any content through the extraction. One temporary tree
// serves the whole run:
//
//   root/                  the working directory, as the download directory is
//     package.zip          each input, extracted by this relative name
//     sentinel/            stays empty
//     a/b/out/             emptied before each input; the extraction directory
//
// Whatever an archive's entry names say, nothing may appear anywhere in the
// tree but below out/, package.zip must keep its bytes, and the working
// directory must be the same after the call.

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "install/extract.h"
#include "protocol/status_stream.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPackage = "package.zip";

struct Tree {
    fs::path root;
    fs::path out;
};

Tree tree;
int statusLines = 0;
bool badStatusLine = false;

// Every line the extraction reports is a numbered error ending in CR LF.
int countStatus(StatusStream* /*stream*/, const char* format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::string_view text(line, length > 0 ? std::min<size_t>(length, sizeof line - 1) : 0);
    if (text.substr(0, 6) != "ERROR " || text.size() < 2 ||
        text.substr(text.size() - 2) != "\r\n") {
        badStatusLine = true;
    }
    ++statusLines;
    return length;
}

void removeTree() {
    std::error_code error;
    fs::current_path(fs::temp_directory_path(error), error);
    fs::remove_all(tree.root, error);
}

void makeTree() {
    std::string pattern = (fs::temp_directory_path() / "vornick-fuzz-extract-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    tree.root = pattern;
    tree.out = tree.root / "a" / "b" / "out";
    fs::create_directories(tree.root / "sentinel");
    fs::create_directories(tree.out);
    fs::current_path(tree.root);
    std::atexit(removeTree);
    statusSink = countStatus;
    statusTarget = nullptr;
}

void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "%s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// Every path in the tree that is not below out/.
std::set<std::string> pathsOutsideOut() {
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(tree.root); it != fs::end(it); ++it) {
        if (it->path() == tree.out) {
            it.disable_recursion_pending();
            continue;
        }
        paths.insert(fs::relative(it->path(), tree.root).string());
    }
    return paths;
}

void checkOut() {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree.out)) {
        if (entry.is_symlink()) fail("a symbolic link was made", entry.path().string());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (tree.root.empty()) makeTree();
    const std::string before = fs::current_path().string();
    std::string package(reinterpret_cast<const char*>(data), size);
    {
        FILE* file = std::fopen(kPackage, "wb");
        if (file == nullptr) std::abort();
        if (std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) std::abort();
    }
    fs::remove_all(tree.out);
    fs::create_directory(tree.out);

    statusLines = 0;
    badStatusLine = false;
    bool extracted = extractArchive(kPackage, tree.out.c_str());

    if (fs::current_path().string() != before) fail("the working directory moved");
    static const std::set<std::string> kExpected = {"package.zip", "sentinel", "a", "a/b"};
    std::set<std::string> outside = pathsOutsideOut();
    if (outside != kExpected) {
        std::string names;
        for (const std::string& name : outside) {
            if (!kExpected.count(name)) names += name + " ";
        }
        fail("written outside the extraction directory", names);
    }
    std::error_code error;
    if (fs::file_size(kPackage, error) != size) fail("the package was overwritten");
    {
        FILE* file = std::fopen(kPackage, "rb");
        std::string now(size, '\0');
        if (file == nullptr || std::fread(now.data(), 1, size, file) != size) std::abort();
        std::fclose(file);
        if (now != package) fail("the package was overwritten");
    }
    checkOut();
    // Success reports nothing; a failure reports what went wrong.
    if (badStatusLine) fail("a status line that is no ERROR line");
    if (extracted && statusLines != 0) fail("success with an error line");
    if (!extracted && statusLines == 0) fail("failure without an error line");
    return 0;
}
