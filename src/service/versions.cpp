#include "service/versions.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/files.h"
#include "protocol/protocol.h"
#include "service/config.h"
#include "service/defaults.h"

namespace {

// Both callbacks run only on the request server's thread, one request at a
// time, so their line buffers need no lock.
char engineLine[kVersionLineCapacity];
char modelLine[kVersionLineCapacity];

}  // namespace

const char* readVersionLine(const char* path, char (&line)[kVersionLineCapacity]) {
    // The first line as a 32-byte fgets reads it: at most 31 bytes, ending
    // after the first LF, and cut at a NUL byte as the text it is.
    long got = readFileStartUtf8(path, line, kVersionLineCapacity - 1);
    if (got <= 0) return kNoVersion;
    size_t length = static_cast<size_t>(got);
    if (const void* newline = memchr(line, '\n', length)) {
        length = static_cast<size_t>(static_cast<const char*>(newline) - line) + 1;
    }
    line[length] = '\0';

    // One character only: a line ending in CR LF keeps its CR.
    length = strlen(line);
    if (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
        line[length - 1] = '\0';
    }
    return line;
}

const char* engineVersion(int /*userData*/) {
    std::string path = readConfigString("Controller", "speechEngineVersionFilePath",
                                        kDefaultEngineVersionFile, kPathCapacity);
    return readVersionLine(path.c_str(), engineLine);
}

const char* modelVersion(int /*userData*/, const char* languageCode) {
    // A language code names one directory inside the extraction directory.
    if (!languageCode || strchr(languageCode, '/') || strchr(languageCode, '\\') ||
        strcmp(languageCode, "..") == 0) {
        return kNoVersion;
    }
    // The directory is written directly before the code: a configured
    // directory is expected to end with a separator.
    std::string path = readConfigString("Downloader", "speechModelExtractPath",
                                        kDefaultExtractionDirectory, kPathCapacity);
    path += languageCode;
    path += kPathSeparator;
    path += "version.txt";
    if (path.size() > kPathCapacity - 1) path.resize(kPathCapacity - 1);
    return readVersionLine(path.c_str(), modelLine);
}
