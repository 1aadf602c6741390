// What both executables say about themselves: their version information,
// their manifest, and the service's message table, read from the built
// files as Windows reads them.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// Reads the resources of the two built executables, whose paths come from build macros, without
// running either. Version information is loaded as one block of bytes that versionString and the
// fixed-info query look into, while the manifest and the message table are reached through
// ProgramModule, which keeps the file loaded for as long as a test needs it. The version and
// manifest tests go through kPrograms and treat both programs alike; the message table test
// concerns the service alone.
struct Program {
    const char* path;
    const wchar_t* description;
};

const Program kPrograms[] = {
    {VORNICK_SERVICE_EXE, L"Vornick Controller service"},
    {VORNICK_CLIENT_EXE, L"Vornick Controller command-line client"},
};

std::wstring versionString(const std::vector<char>& info, const wchar_t* name) {
    // The key picks one string table by language and code page: 0409 is US English and 04B0 is
    // Unicode. Strings stored under another pair are not found.
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return L"";
    // The value points into info, so the text is copied out. A missing string gives an empty one,
    // which fails the comparison with the expected text.
    return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(ProgramResources, BothProgramsCarryTheProjectVersion) {
    for (const Program& program : kPrograms) {
        DWORD size = GetFileVersionInfoSizeA(program.path, nullptr);
        ASSERT_GT(size, 0u) << program.path << ": no version information";
        std::vector<char> info(size);
        ASSERT_TRUE(GetFileVersionInfoA(program.path, 0, size, info.data()));

        std::string version = VORNICK_VERSION;
        // Widening character by character is right only for ASCII, which a version of digits and
        // dots is.
        std::wstring wideVersion(version.begin(), version.end());
        EXPECT_EQ(versionString(info, L"ProductVersion"), wideVersion) << program.path;
        EXPECT_EQ(versionString(info, L"FileVersion"), wideVersion) << program.path;
        EXPECT_EQ(versionString(info, L"ProductName"), L"Vornick Controller") << program.path;
        EXPECT_EQ(versionString(info, L"FileDescription"), program.description) << program.path;
        EXPECT_NE(versionString(info, L"LegalCopyright").find(L"Vornick Services"),
                  std::wstring::npos)
            << program.path;

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        // The root block holds the fixed, numeric version. The pointer it gives lies inside info
        // and must not outlive it.
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        // Each 32-bit field packs two 16-bit parts. Version 3.2.1 has 0x00030002 in the MS field
        // and 1 in the high word of the LS field, which gives "3.2.1" again. The fourth part is
        // not compared, so VORNICK_VERSION must have exactly three numbers without leading zeros.
        EXPECT_EQ(std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                      std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                      std::to_string(HIWORD(fixed->dwProductVersionLS)),
                  version);
    }
}

// Owns one loaded module. Copying is ruled out because two owners would free the same handle
// twice.
class ProgramModule {
public:
    // Loaded as data, the program's code does not run and its imports are not resolved. A failed
    // load leaves a null handle, which the callers check and the destructor skips.
    explicit ProgramModule(const char* path)
        : module_(LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~ProgramModule() {
        if (module_) FreeLibrary(module_);
    }
    ProgramModule(const ProgramModule&) = delete;
    ProgramModule& operator=(const ProgramModule&) = delete;
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

TEST(ProgramResources, BothManifestsAskForLongPathsWindows10AndTheCallersRights) {
    for (const Program& program : kPrograms) {
        ProgramModule module(program.path);
        ASSERT_TRUE(module.get()) << program.path << ": " << GetLastError();
        // Resource type 24 is RT_MANIFEST, and id 1 is the one Windows reads when it creates a
        // process from an executable.
        HRSRC found = FindResourceA(module.get(), MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
        ASSERT_TRUE(found) << program.path << ": no manifest";
        HGLOBAL loaded = LoadResource(module.get(), found);
        // Resource data has no terminating zero, so the length has to come from SizeofResource.
        std::string manifest(static_cast<const char*>(LockResource(loaded)),
                             SizeofResource(module.get(), found));
        EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                                "WindowsSettings\">true</longPathAware>"),
                  std::string::npos)
            << manifest;
        EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos)
            << "Windows 10 and 11 as supported systems\n"
            << manifest;
        EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    }
}

TEST(ProgramResources, TheServicesMessageTableShowsEachLineAsItIs) {
    ProgramModule module(VORNICK_SERVICE_EXE);
    ASSERT_TRUE(module.get());
    // The ids the service's system log writes its events with.
    for (DWORD id : {0x40000001u, 0xC0000002u}) {
        // The top two bits of an event id are its severity: 0x40000001 is information and
        // 0xC0000002 an error. The omega shows that text beyond ASCII passes through unchanged.
        const wchar_t* line = L"ERROR 2.2: bind failed with error 10048 \u03A9";
        DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(line)};
        wchar_t text[256] = {};
        // With the argument array flag, the last parameter is read as an array of pointer-sized
        // values, whose first entry fills the message's %1, and not as a real va_list.
        DWORD length =
            FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           module.get(), id, 0x409, text, 256, reinterpret_cast<va_list*>(inserts));
        ASSERT_GT(length, 0u) << std::hex << id << ": " << GetLastError();
        std::wstring message(text, length);
        // Message table texts normally end in a line break, which is not part of the inserted
        // line.
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
            message.pop_back();
        EXPECT_EQ(message, line) << std::hex << id;
    }
}

}  // namespace
