#include "supervisor/process_slots.h"

#include <string>

#include "platform/clock.h"
#include "platform/console.h"

ProcessSlot processSlots[kProcessSlotCount] = {{ProcessHandle{}, SlotState::Empty},
                                               {ProcessHandle{}, SlotState::Empty}};
std::recursive_mutex processSlotLock;

namespace {

SlotSettingReader settingReader = nullptr;
void* settingReaderData = nullptr;

constexpr size_t kProcessSettingCapacity = 500;
// Shorter command lines are taken for unset placeholders, never launched.
constexpr size_t kMinimumCommandLineLength = 5;
// After a launch, time for the new process to come up before the caller goes on.
constexpr int kPauseAfterLaunchMs = 1000;
// Between the quit request and the termination: time to end on its own.
constexpr int kQuitGraceMs = 100;

bool validIndex(int index) {
    return index >= 0 && index < kProcessSlotCount;
}

// A slot's two settings, read together before anything is stopped.
struct SlotSettings {
    std::string commandLine;
    std::string workingDir;
};

std::string sectionOf(int index) {
    return "Process" + std::to_string(index);
}

// False when the configuration cannot be read: `settings` are then empty
// (the defaults) and `problem` names the file and the reason.
bool readSlotSettings(int index, SlotSettings& settings, std::string& problem) {
    settings = SlotSettings{};
    if (settingReader == nullptr) return true;
    std::string section = sectionOf(index);
    // Both settings are read anew at every start, so an edit of the file
    // takes effect at the slot's next start.
    if (!settingReader(settingReaderData, section.c_str(), "CommandLine", kProcessSettingCapacity,
                       &settings.commandLine, &problem) ||
        !settingReader(settingReaderData, section.c_str(), "WorkingDir", kProcessSettingCapacity,
                       &settings.workingDir, &problem)) {
        settings = SlotSettings{};
        return false;
    }
    return true;
}

int startResult(SlotStart result, SlotStart* outcome) {
    if (outcome != nullptr) *outcome = result;
    return result == SlotStart::Launched ? 1 : 0;
}

// Runs on the platform's watch thread after a child may have ended.
void reportEndedProcesses(void* /*userData*/) {
    std::lock_guard<std::recursive_mutex> lock(processSlotLock);
    for (int index = 0; index < kProcessSlotCount; ++index) {
        ProcessSlot& slot = processSlots[index];
        int exitStatus = 0;
        int signal = 0;
        switch (slot.state) {
            case SlotState::Empty:
            case SlotState::Ended:
                continue;
            case SlotState::Running:
                break;
        }
        if (!processHasEnded(slot.process, &exitStatus, &signal)) continue;
        slot.state = SlotState::Ended;
        if (signal != 0) {
            printLine("Process%d (pid %u) ended by itself: killed by signal %d\n", index,
                      slot.process.processId, signal);
        } else {
            printLine("Process%d (pid %u) ended by itself: exit status %d\n", index,
                      slot.process.processId, exitStatus);
        }
    }
}

}  // namespace

void setSlotSettingReader(SlotSettingReader reader, void* userData) {
    std::lock_guard<std::recursive_mutex> lock(processSlotLock);
    settingReader = reader;
    settingReaderData = userData;
}

void clearProcessSlots() {
    std::lock_guard<std::recursive_mutex> lock(processSlotLock);
    for (ProcessSlot& slot : processSlots) slot = ProcessSlot{ProcessHandle{}, SlotState::Empty};
}

void watchProcessSlots() {
    // Without the watch the processes still run and stop as asked; only the
    // line that one ended by itself is missing.
    if (!watchProcessEnds(reportEndedProcesses, nullptr)) {
        printLine(
            "the watch of managed processes cannot be started: an end by itself goes "
            "untold\n");
    }
}

namespace {

// Called with the lock held, on an empty slot.
int launchIntoSlot(int index, const SlotSettings& settings, SlotStart* outcome) {
    std::string section = sectionOf(index);
    if (settings.commandLine.size() < kMinimumCommandLineLength) {
        return startResult(SlotStart::NoCommandLine, outcome);
    }
    std::string reason;
    if (!launchProcess(settings.commandLine.c_str(), settings.workingDir.c_str(),
                       &processSlots[index].process, &reason, index)) {
        printLine("%s could not be launched: %s\n", section.c_str(), reason.c_str());
        return startResult(SlotStart::LaunchFailed, outcome);
    }
    printLine("%s (pid %u) started: %s\n", section.c_str(), processSlots[index].process.processId,
              settings.commandLine.c_str());
    processSlots[index].state = SlotState::Running;
    // The lock stays held through the pause: the slot's next operation waits
    // until the new process has had its time to come up.
    pauseMilliseconds(kPauseAfterLaunchMs);
    return startResult(SlotStart::Launched, outcome);
}

void tellLeftAlone(const char* which, const std::string& problem) {
    printLine("%s not restarted, left alone: %s\n", which, problem.c_str());
}

}  // namespace

int startProcessSlot(int index, SlotStart* outcome) {
    if (!validIndex(index)) return startResult(SlotStart::NoCommandLine, outcome);
    std::lock_guard<std::recursive_mutex> lock(processSlotLock);
    // A start over a running process would lose it: it could never be
    // stopped or reaped again.
    if (processSlots[index].state != SlotState::Empty) {
        return startResult(SlotStart::Occupied, outcome);
    }
    // An unreadable configuration gives the defaults: no command line. The
    // configuration reader has told the journal about the file.
    SlotSettings settings;
    std::string problem;
    readSlotSettings(index, settings, problem);
    return launchIntoSlot(index, settings, outcome);
}

void stopProcessSlot(int index) {
    if (!validIndex(index)) return;
    std::lock_guard<std::recursive_mutex> lock(processSlotLock);
    ProcessSlot& slot = processSlots[index];
    if (slot.state == SlotState::Empty) return;
    ProcessHandle& process = slot.process;
    // A process that has ended by itself is still unreaped, so its id cannot
    // belong to anyone else yet and both signals are harmless.
    requestProcessQuit(process);
    pauseMilliseconds(kQuitGraceMs);
    terminateProcess(process);
    releaseProcess(&process);
    slot.state = SlotState::Empty;
}

int restartProcessSlot(int index, SlotStart* outcome) {
    if (!validIndex(index)) return startResult(SlotStart::NoCommandLine, outcome);
    std::lock_guard<std::recursive_mutex> lock(processSlotLock);
    SlotSettings settings;
    std::string problem;
    if (!readSlotSettings(index, settings, problem)) {
        tellLeftAlone(sectionOf(index).c_str(), problem);
        return startResult(SlotStart::ConfigUnreadable, outcome);
    }
    stopProcessSlot(index);
    return launchIntoSlot(index, settings, outcome);
}

void restartBothProcessSlots() {
    std::lock_guard<std::recursive_mutex> lock(processSlotLock);
    SlotSettings settings[kProcessSlotCount];
    std::string problem;
    if (!readSlotSettings(0, settings[0], problem) || !readSlotSettings(1, settings[1], problem)) {
        tellLeftAlone("Process0 and Process1", problem);
        return;
    }
    // Both processes are down before either starts again.
    stopProcessSlot(1);
    stopProcessSlot(0);
    launchIntoSlot(0, settings[0], nullptr);
    launchIntoSlot(1, settings[1], nullptr);
}
