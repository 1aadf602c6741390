/*
 * Gives tests a private directory and whole-file access within it. Failures to set up or write are
 * reported as test failures, while reading a missing file yields an empty string, so callers can
 * poll for a file that is not there yet.
 */
#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace testsupport {

// A name nobody else holds, made with the standard library alone, so that
// the tables of platform-neutral tests run on Windows too:
// create_directory is false when the name is taken.
TempDir::TempDir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate =
            base / ("vornick-test-" + std::to_string(random() % 1000000000));
        std::error_code error;
        // A taken name and a real error both give false, so each of the 100 attempts simply draws
        // another number.
        if (std::filesystem::create_directory(candidate, error)) {
            std::u8string text = candidate.u8string();
            path_.assign(text.begin(), text.end());
            return;
        }
    }
    ADD_FAILURE() << "no temporary directory could be made under " << base.string();
}

TempDir::~TempDir() {
    // A destructor must not throw, hence the error_code. If no directory was made, path_ is empty
    // and nothing is removed.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& relative) const {
    return path_ + "/" + relative;
}

std::string readFile(const std::string& path) {
    // Binary mode keeps line endings exactly as stored.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool fileExists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::path target(path);
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

}  // namespace testsupport
