#include "platform/files.h"

#include <direct.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "platform/common/file_result.h"
#include "platform/win32/inheritance.h"
#include "platform/win32/wide_path.h"

namespace {

// The C runtime opens files inheritable. The handle under the stream is
// made non-inheritable before any launch can see it; a stream whose handle
// stays inheritable is not handed out at all.
FILE* nonInheritable(FILE* file) {
    if (file == nullptr) return nullptr;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE || !makeNonInheritable(handle)) {
        std::fclose(file);
        errno = EACCES;
        return nullptr;
    }
    return file;
}

std::wstring wideMode(const char* mode) {
    std::wstring wide;
    for (const char* c = mode; *c != '\0'; ++c) wide += static_cast<wchar_t>(*c);
    return wide;
}

}  // namespace

FileResult notFoundResult() {
    return fileResultOf(ENOENT);
}

// Every path the service holds is UTF-8 (the configuration is read into
// UTF-8, the executable's path comes from the wide call), so every call is
// the wide one: the narrow C runtime would read the bytes in the ANSI code
// page and miss or misname every non-ASCII directory.
FILE* openFile(const char* path, const char* mode) {
    std::shared_lock<std::shared_mutex> guard(handleCreationGuard());
    return nonInheritable(_wfopen(toWidePath(path).get(), wideMode(mode).c_str()));
}

long readFileStartUtf8(const char* path, char* buffer, size_t capacity) {
    FileOwner file(openFile(path, "rb"));
    if (!file) return -1;
    size_t got = std::fread(buffer, 1, capacity, file.get());
    return std::ferror(file.get()) ? -1 : static_cast<long>(got);
}

bool readWholeFile(const char* path, std::string* contents, FileResult* failure) {
    FileOwner file(openFile(path, "rb"));
    if (!file) {
        if (failure != nullptr) *failure = fileResultOf(errno);
        return false;
    }
    contents->clear();
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) contents->append(chunk, got);
    if (!std::ferror(file.get())) return true;
    if (failure != nullptr) *failure = fileResultOf(EIO);
    return false;
}

FileResult changeDirectory(const char* path) {
    return fileResultOf(errnoOfCall(_wchdir(toWidePath(path).get())));
}

bool currentDirectory(std::string* out) {
    // With no buffer the C runtime allocates one of the length needed.
    wchar_t* wide = _wgetcwd(nullptr, 0);
    if (wide == nullptr) return false;
    bool converted = fromWidePath(wide, *out);
    std::free(wide);
    return converted;
}

FileResult removeFile(const char* path) {
    return fileResultOf(errnoOfCall(_wunlink(toWidePath(path).get())));
}

// The C runtime's rename never replaces: an existing destination gives
// Exists, and the caller deletes it and moves again. Across volumes the
// system copies the file itself.
FileResult moveFile(const char* source, const char* destination) {
    return fileResultOf(
        errnoOfCall(_wrename(toWidePath(source).get(), toWidePath(destination).get())));
}
