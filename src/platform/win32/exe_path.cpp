#include "platform/exe_path.h"

#include <windows.h>

size_t executablePath(char* out, size_t bound) {
    // The length the system reports, which is `bound` when the path was cut.
    return GetModuleFileNameA(nullptr, out, static_cast<DWORD>(bound));
}
