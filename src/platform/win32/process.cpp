#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "platform/win32/inheritance.h"
#include "platform/win32/system_error.h"
#include "platform/win32/wide_path.h"

namespace {

// Room for a desktop name, terminator included.
constexpr DWORD kDesktopNameCapacity = 260;

// Each managed process runs in a job of its own, so that ending it ends the
// processes it started too. The job kills its processes when its last
// handle closes, and none of them may leave it: a service that ends in any
// way (a crash, TerminateProcess) takes its managed processes with it, and
// its next start never finds a copy still running. The job handles are not
// inheritable, so no child holds one open. The record has no field for the
// job; the jobs are kept here by process handle. A process for which the
// system refuses a job (a job that forbids nesting) runs without one.
std::mutex jobsMutex;
std::map<uintptr_t, HANDLE> jobs;

HANDLE jobOf(uintptr_t process) {
    std::lock_guard<std::mutex> lock(jobsMutex);
    auto found = jobs.find(process);
    return found == jobs.end() ? nullptr : found->second;
}

// A job for the new, still suspended process; null when there is none.
HANDLE jobFor(HANDLE process) {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    // Neither JOB_OBJECT_LIMIT_BREAKAWAY_OK nor the silent form: a child
    // asking CREATE_BREAKAWAY_FROM_JOB is refused.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, process)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// The watch of ended processes: a thread that waits on its own duplicates
// of the launched processes' handles and on a wake-up event that a launch
// sets, so that the watch set follows the launches.
struct ProcessWatch {
    std::mutex mutex;
    HANDLE wake = nullptr;
    ProcessEndedFunction onEnded = nullptr;
    void* userData = nullptr;
    std::vector<HANDLE> added;  // duplicates not yet taken by the thread
};

// A lifetimeState: the thread outlives main.
ProcessWatch& processWatch() {
    return lifetimeState<ProcessWatch>();
}

void watchLaunched(HANDLE process) {
    ProcessWatch& watch = processWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    if (watch.onEnded == nullptr) return;
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &duplicate, SYNCHRONIZE,
                         FALSE, 0)) {
        return;
    }
    watch.added.push_back(duplicate);
    SetEvent(watch.wake);
}

void runProcessWatch(void* /*userData*/) {
    ProcessWatch& watch = processWatch();
    std::vector<HANDLE> watched;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(watch.mutex);
            watched.insert(watched.end(), watch.added.begin(), watch.added.end());
            watch.added.clear();
        }
        // The first slot is the wake-up event; at most MAXIMUM_WAIT_OBJECTS in all.
        std::vector<HANDLE> waitOn{watch.wake};
        for (HANDLE handle : watched) {
            if (waitOn.size() < MAXIMUM_WAIT_OBJECTS) waitOn.push_back(handle);
        }
        DWORD result = WaitForMultipleObjects(static_cast<DWORD>(waitOn.size()), waitOn.data(),
                                              FALSE, INFINITE);
        if (result == WAIT_FAILED) return;
        DWORD index = result - WAIT_OBJECT_0;
        if (index == 0 || index >= waitOn.size()) continue;
        HANDLE ended = waitOn[index];
        CloseHandle(ended);
        watched.erase(std::find(watched.begin(), watched.end(), ended));
        watch.onEnded(watch.userData);
    }
}

// The program a command line names, as CreateProcess reads it: the quoted
// text, or everything up to the first blank.
std::string programOf(const char* commandLine) {
    std::string line = commandLine;
    if (!line.empty() && line[0] == '"') {
        size_t end = line.find('"', 1);
        return line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return line.substr(0, line.find_first_of(" \t"));
}

// Why a launch failed, naming what the failure is about as the POSIX form
// does: the working directory when it is not a directory, else the program.
std::string launchFailureText(const char* commandLine, const char* workingDir,
                              const std::wstring& directory, DWORD error) {
    std::string text = systemErrorText(error) + " (error " + std::to_string(error) + ")";
    if (workingDir != nullptr) {
        DWORD attributes = GetFileAttributesW(directory.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return std::string("working directory ") + workingDir + ": " + text;
        }
    }
    return programOf(commandLine) + ": " + text;
}

}  // namespace

bool watchProcessEnds(ProcessEndedFunction onEnded, void* userData) {
    ProcessWatch& watch = processWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    if (watch.onEnded != nullptr) return true;
    if (watch.wake == nullptr) watch.wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (watch.wake == nullptr) return false;
    watch.onEnded = onEnded;
    watch.userData = userData;
    if (startThread(runProcessWatch, nullptr)) return true;
    watch.onEnded = nullptr;
    return false;
}

bool processHasEnded(const ProcessHandle& process, int* exitStatus, int* signal) {
    if (!holdsProcess(process)) return false;
    HANDLE handle = reinterpret_cast<HANDLE>(process.handle);
    if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    if (!GetExitCodeProcess(handle, &code)) return false;
    *exitStatus = static_cast<int>(code);
    *signal = 0;
    return true;
}

ProcessContainment setUpProcessContainment(std::string* detail) {
    if (detail != nullptr) detail->clear();
    return ProcessContainment::Jobs;
}

bool launchProcess(const char* commandLine, const char* workingDir, ProcessHandle* processOut,
                   std::string* reason, int /*slot*/) {
    ProcessHandle& process = *processOut;
    // The configured text is UTF-8; the A form of the call would read it in
    // the ANSI code page and miss every path outside it.
    std::wstring line;
    if (!utf8ToWide(commandLine, &line) || line.empty()) {
        if (reason != nullptr) *reason = "the command line is empty or not UTF-8";
        return false;
    }
    std::wstring directory;
    bool haveDirectory = workingDir != nullptr && workingDir[0] != '\0';
    if (haveDirectory && !utf8ToWide(workingDir, &directory)) {
        if (reason != nullptr) *reason = "the working directory is not UTF-8";
        return false;
    }

    // The child is shown on the caller's desktop, hidden. A desktop whose
    // name cannot be read is left to the system: the child gets the caller's.
    wchar_t desktop[kDesktopNameCapacity] = {};
    DWORD needed = 0;
    bool haveDesktop = GetUserObjectInformationW(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME,
                                                 desktop, sizeof desktop, &needed) != 0;
    desktop[kDesktopNameCapacity - 1] = L'\0';

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = haveDesktop ? desktop : nullptr;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;

    // No environment block is passed: the child gets a copy of the service's
    // own, which the system keeps in UTF-16, so no value goes through a code
    // page. CreateProcessW may write into the command line it is given.
    PROCESS_INFORMATION created{};
    {
        // No file or socket is between its creation and being made
        // non-inheritable while the child takes the inheritable handles.
        std::unique_lock<std::shared_mutex> guard(handleCreationGuard());
        // Suspended until it is in its job, so that nothing it starts escapes.
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                            NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED, nullptr,
                            haveDirectory ? directory.c_str() : nullptr, &startup, &created)) {
            DWORD error = GetLastError();
            if (reason != nullptr) {
                *reason = launchFailureText(commandLine, haveDirectory ? workingDir : nullptr,
                                            directory, error);
            }
            return false;
        }
    }
    HANDLE job = jobFor(created.hProcess);
    if (ResumeThread(created.hThread) == static_cast<DWORD>(-1)) {
        TerminateProcess(created.hProcess, 0);
        if (job != nullptr) CloseHandle(job);
        CloseHandle(created.hThread);
        CloseHandle(created.hProcess);
        if (reason != nullptr) *reason = "the process could not be resumed";
        return false;
    }

    process = ProcessHandle{};
    process.handle = reinterpret_cast<uintptr_t>(created.hProcess);
    process.threadHandle = reinterpret_cast<uintptr_t>(created.hThread);
    process.processId = created.dwProcessId;
    process.threadId = created.dwThreadId;
    if (job != nullptr) {
        std::lock_guard<std::mutex> lock(jobsMutex);
        jobs[process.handle] = job;
    }
    watchLaunched(created.hProcess);
    return true;
}

// A process without a message loop has no queue, and the post fails: only
// terminateProcess ends it.
void requestProcessQuit(const ProcessHandle& process) {
    if (process.threadId != 0) PostThreadMessageA(process.threadId, WM_QUIT, 0, 0);
}

void terminateProcess(const ProcessHandle& process) {
    if (!holdsProcess(process)) return;
    TerminateProcess(reinterpret_cast<HANDLE>(process.handle), 0);
    if (HANDLE job = jobOf(process.handle)) TerminateJobObject(job, 0);
}

void releaseProcess(ProcessHandle* processOut) {
    ProcessHandle& process = *processOut;
    if (process.threadHandle != 0) CloseHandle(reinterpret_cast<HANDLE>(process.threadHandle));
    if (holdsProcess(process)) {
        HANDLE job = nullptr;
        {
            std::lock_guard<std::mutex> lock(jobsMutex);
            auto found = jobs.find(process.handle);
            if (found != jobs.end()) {
                job = found->second;
                jobs.erase(found);
            }
        }
        CloseHandle(reinterpret_cast<HANDLE>(process.handle));
        if (job != nullptr) CloseHandle(job);
    }
    process = ProcessHandle{};
}
