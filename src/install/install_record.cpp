#include "install/install_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "archive/archive_plan.h"
#include "archive/staging.h"
#include "digest/sha1.h"
#include "install/leftovers.h"
#include "platform/durable_files.h"
#include "protocol/line_text.h"

namespace {

constexpr const char* kHeader = "vornick-install-record 1";
constexpr size_t kDigestLength = 40;

std::string digestOf(const std::string& text) {
    Sha1Context context;
    sha1Init(&context);
    sha1Update(&context, reinterpret_cast<const unsigned char*>(text.data()),
               static_cast<uint32_t>(text.size()));
    return finishDigestText(&context);
}

bool isHexDigest(const std::string& text) {
    if (text.size() != kDigestLength) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A path the record may name: one the extraction itself accepts
// (archive_plan.h: relative, inside the extraction directory, with '/' and
// '\\' both counting as separators, no component that can mean the
// directory itself or its parent, no name of the service's own), in the
// form the extraction installs it, with no empty or "." component between
// its '/'. A record that names anything else was not written by the service
// and is refused whole.
bool isInsidePath(const std::string& path) {
    if (!isAcceptableEntryName(path)) return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        if (component.empty() || component == ".") return false;
        start = end + 1;
    }
    return true;
}

// A staging root: inside the extraction directory, its own name of the
// service's exact form.
bool isRootPath(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return isStagingName(path);
    return isStagingName(path.substr(slash + 1)) && isInsidePath(path.substr(0, slash));
}

bool parseFlag(const std::string& word, bool* flag) {
    if (word != "0" && word != "1") return false;
    *flag = word == "1";
    return true;
}

bool parseNumber(const std::string& word, uint64_t* number) {
    if (word.empty() || word.size() > 20) return false;
    uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    *number = value;
    return true;
}

// Splits off the first `count` space-separated words; the rest of the line
// (a path, which may hold spaces) stays in `rest`.
bool splitWords(const std::string& line, size_t count, std::vector<std::string>* words,
                std::string* rest) {
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t space = line.find(' ', start);
        if (space == std::string::npos) return false;
        // Words are appended, not replaced: after parseLine has split off the kind as words[0],
        // the fields of the rest begin at words[1].
        words->push_back(line.substr(start, space - start));
        start = space + 1;
    }
    *rest = line.substr(start);
    return true;
}

bool parseLine(const std::string& line, InstallRecord* record) {
    std::vector<std::string> words;
    std::string rest;
    if (!splitWords(line, 1, &words, &rest)) return false;
    // A reference into `words`, which a second splitWords may reallocate. The branches that split
    // again return without looking at `kind` afterwards; a new branch has to do the same.
    const std::string& kind = words[0];
    if (kind == "phase") {
        if (rest == "staging") {
            record->phase = RecordPhase::Staging;
        } else if (rest == "placing") {
            record->phase = RecordPhase::Placing;
        } else {
            return false;
        }
        return true;
    }
    if (kind == "root") {
        if (!isRootPath(rest)) return false;
        record->roots.push_back(rest);
        return true;
    }
    if (kind == "dir") {
        RecordedDirectory directory{};
        if (!splitWords(rest, 1, &words, &directory.path) ||
            !parseFlag(words[1], &directory.required) || !isInsidePath(directory.path)) {
            return false;
        }
        record->directories.push_back(directory);
        return true;
    }
    if (kind == "file") {
        RecordedFile file{};
        uint64_t root = 0;
        // splitWords has to stay first, as the tests after it index the words it adds. "file 0 1
        // 1234 <digest> m/a b.bin" gives root 0, hadOld true, size 1234 and the path "m/a b.bin".
        // The root is checked against the roots read so far, so root lines must precede the files
        // that use them; stagedPathOf and asidePathOf index with it unchecked.
        if (!splitWords(rest, 4, &words, &file.path) || !parseNumber(words[1], &root) ||
            !parseFlag(words[2], &file.hadOld) || !parseNumber(words[3], &file.size) ||
            !isHexDigest(words[4]) || !isInsidePath(file.path) || root >= record->roots.size()) {
            return false;
        }
        file.root = static_cast<size_t>(root);
        file.sha1 = words[4];
        record->files.push_back(file);
        return true;
    }
    return false;
}

}  // namespace

std::string stagedPathOf(const InstallRecord& record, size_t index) {
    const RecordedFile& file = record.files[index];
    return record.roots[file.root] + "/" + kNewFilesDirectory + "/" + file.path;
}

std::string asidePathOf(const InstallRecord& record, size_t index) {
    return record.roots[record.files[index].root] + "/" + kSetAsideDirectory + "/" +
           std::to_string(index);
}

std::string formatRecord(const InstallRecord& record) {
    std::ostringstream text;
    text << kHeader << '\n';
    text << "phase " << (record.phase == RecordPhase::Placing ? "placing" : "staging") << '\n';
    for (const std::string& root : record.roots) text << "root " << root << '\n';
    for (const RecordedDirectory& directory : record.directories) {
        text << "dir " << (directory.required ? 1 : 0) << ' ' << directory.path << '\n';
    }
    // Written after the roots, as parseLine needs, and with the path last because it alone may
    // hold spaces. The order of `files` survives the round trip, which keeps the indexes of
    // asidePathOf valid.
    for (const RecordedFile& file : record.files) {
        text << "file " << file.root << ' ' << (file.hadOld ? 1 : 0) << ' ' << file.size << ' '
             << file.sha1 << ' ' << file.path << '\n';
    }
    std::string body = text.str();
    return body + "check " + digestOf(body) + "\n";
}

// When the digest does not match, *record is untouched; a failure after that can leave it partly
// filled, so it is to be used only after true.
bool parseRecord(const std::string& text, InstallRecord* record) {
    // The last line is the digest of everything before it.
    constexpr size_t kCheckLine = sizeof("check ") - 1 + kDigestLength + 1;
    // The check line takes 6 + 40 + 1 = 47 bytes; a shorter text would make the subtraction below
    // wrap around. A text of 100 bytes leaves a body of 53.
    if (text.size() < kCheckLine || text.back() != '\n') return false;
    std::string body = text.substr(0, text.size() - kCheckLine);
    std::string check = text.substr(text.size() - kCheckLine);
    if (check != "check " + digestOf(body) + "\n") return false;

    *record = InstallRecord{};
    std::istringstream lines(body);
    std::string line;
    if (!std::getline(lines, line) || line != kHeader) return false;
    while (std::getline(lines, line)) {
        if (!parseLine(line, record)) return false;
    }
    // readRecord and the path helpers rely on there being at least one root.
    return !record->roots.empty();
}

FileResult writeRecord(const std::string& base, const InstallRecord& record) {
    std::string root = base + record.roots[0];
    std::string fresh = root + "/" + kNewRecordName;
    std::string text = formatRecord(record);
    // A record that the reader would refuse is never written: the
    // installation fails before anything of the model changes.
    if (text.size() > kRecordLimit) return FileResult{FileError::Other, EFBIG};
    FILE* file = openFile(fresh.c_str(), "wb");
    if (file == nullptr) return lastStdioResult();
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    FileResult flushed = written ? flushToDisk(file) : lastStdioResult();
    if (fclose(file) != 0 && flushed.ok()) flushed = lastStdioResult();
    if (flushed.ok()) flushed = renameReplacing(fresh.c_str(), (root + "/" + kRecordName).c_str());
    if (!flushed.ok()) {
        removeFile(fresh.c_str());
        return flushed;
    }
    return syncDirectory(root.c_str());
}

bool readRecord(const std::string& base, const std::string& root, InstallRecord* record) {
    std::string text;
    std::string path = base + root + "/" + kRecordName;
    if (!readRegularFile(path.c_str(), kRecordLimit, &text).ok()) return false;
    if (!parseRecord(text, record)) return false;
    // A record always lives in its main root.
    return record->roots[0] == root;
}

// Asks only for the name: a damaged record that readRecord refuses still counts, while a lone
// "r.new" does not. A failed query also gives false.
bool hasRecordFile(const std::string& base, const std::string& root) {
    FileKind kind = FileKind::Missing;
    return pathKind((base + root + "/" + kRecordName).c_str(), false, &kind).ok() &&
           kind != FileKind::Missing;
}

FileResult removeRecord(const std::string& base, const std::string& root) {
    std::string directory = base + root;
    removeFile((directory + "/" + kNewRecordName).c_str());
    FileResult removed = removeFile((directory + "/" + kRecordName).c_str());
    // A record already gone counts as removed, so an interrupted removal can be repeated. The
    // directory is synced in that case too, since the earlier removal may not have reached the
    // disk.
    if (!removed.ok() && removed.error != FileError::NotFound) return removed;
    return syncDirectory(directory.c_str());
}
