#pragma once
// What the test children write once they are ready: their process id and
// working directory, one per line. The report appears whole or not at all
// (written beside, then renamed), so a test that sees it can read it.

#include <windows.h>

#include <stdio.h>
#include <string.h>

inline bool writeChildReport(const char* path) {
    char directory[MAX_PATH] = {};
    GetCurrentDirectoryA(sizeof directory, directory);
    char temporary[MAX_PATH + 8];
    snprintf(temporary, sizeof temporary, "%s.tmp", path);
    FILE* file = fopen(temporary, "wb");
    if (file == nullptr) return false;
    fprintf(file, "%lu\n%s\n", static_cast<unsigned long>(GetCurrentProcessId()), directory);
    if (fclose(file) != 0) return false;
    return MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING) != 0;
}
