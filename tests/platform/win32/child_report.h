#pragma once
// What the test children write once they are ready: their process id and
// working directory (UTF-8), one per line. The report appears whole or not at all
// (written beside, then renamed), so a test that sees it can read it.

#include <windows.h>

#include <stdio.h>
#include <string.h>

inline bool writeChildReport(const char* path) {
    // In UTF-8, so that a directory outside the ANSI code page reads back.
    wchar_t wide[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, wide);
    char directory[4 * MAX_PATH] = {};
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, directory, sizeof directory, nullptr, nullptr);
    char temporary[MAX_PATH + 8];
    snprintf(temporary, sizeof temporary, "%s.tmp", path);
    FILE* file = fopen(temporary, "wb");
    if (file == nullptr) return false;
    fprintf(file, "%lu\n%s\n", static_cast<unsigned long>(GetCurrentProcessId()), directory);
    if (fclose(file) != 0) return false;
    return MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING) != 0;
}
