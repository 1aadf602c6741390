#include "service/service_main.h"

#include <cstring>
#include <string>

#include "install/install_directories.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "server/command_server.h"
#include "server/download_queue.h"
#include "server/request_server.h"
#include "service/bounce.h"
#include "service/config.h"
#include "service/control_handler.h"
#include "service/defaults.h"
#include "service/versions.h"
#include "supervisor/process_slots.h"
#include "supervisor/slot_requests.h"

ServiceStatus serviceStatus{};
ServiceStatusHandle serviceStatusHandle = 0;
char serviceName[512] = "";

namespace {

// The start-pending report's wait hint: covers the launch of slot 1 with
// its pause of a second, the sweeps of leftovers and the first listen.
constexpr uint32_t kStartWaitHintMs = 10000;

// Held connections, the waiting downloads with their transfer, and room for
// the service's own files, libraries and managed processes' pipes.
constexpr unsigned long kDescriptorsWanted = kMaxPendingRequests + kMaxWaitingDownloads + 256;

// The start's one journal line on how each managed process's tree is kept
// together.
void reportProcessContainment() {
    std::string detail;
    switch (setUpProcessContainment(&detail)) {
        case ProcessContainment::ControlGroups:
            printLine("managed processes run in control groups under %s\n", detail.c_str());
            break;
        case ProcessContainment::ProcessGroups:
            printLine("managed processes run in process groups (%s)\n", detail.c_str());
            break;
        case ProcessContainment::Jobs:
            printLine("managed processes run in jobs\n");
            break;
    }
}

// The running report is made once, by whichever comes first: the listener
// up, or the first failure to listen. Either way the managed processes run
// and control codes work from then on; only the status text differs.
bool runningReported = false;
// The failure text that the status shows while nothing listens.
std::string notServingText;

void reportRunning() {
    runningReported = true;
    serviceStatus.currentState = kServiceRunning;
    serviceStatus.checkPoint = 0;
    serviceStatus.waitHint = 0;
    setServiceStatus(serviceStatusHandle, serviceStatus);
}

void onListening(void* /*userData*/) {
    if (!runningReported) {
        reportRunning();
        return;
    }
    // Serving at last after failures: the note goes, and the status says so.
    notServingText.clear();
    setServiceStatusNote("");
    std::string text = "running: listening on port " + std::to_string(kCommandPort) + " now";
    reportServiceStatusText(text.c_str());
}

void onNotListening(void* /*userData*/, const RequestServerFailure& failure) {
    std::string text = describeRequestServerFailure(failure) + "; trying again every " +
                       std::to_string(kListenRetryMs / 1000) + " s";
    if (text == notServingText && runningReported) return;
    notServingText = text;
    setServiceStatusNote(text.c_str());
    if (!runningReported) {
        reportRunning();
    } else {
        reportServiceStatusText(text.c_str());
    }
}

}  // namespace

void serviceMain(int /*argc*/, char** /*argv*/) {
    serviceStatus.serviceType = kServiceOwnProcess | kServiceShareProcess;
    serviceStatus.currentState = kServiceStartPending;
    serviceStatus.controlsAccepted = kAcceptStop | kAcceptPauseContinue | kAcceptShutdown;
    serviceStatus.win32ExitCode = 0;
    serviceStatus.serviceSpecificExitCode = 0;
    serviceStatus.checkPoint = 0;
    serviceStatus.waitHint = 0;

    // Every held connection, waiting download and running transfer is a
    // descriptor: the soft limit (1024 unless the unit sets LimitNOFILE=)
    // goes up to the hard one. A service still short of what the request
    // server may hold says so once; accepts then back off when they fail.
    unsigned long descriptors = raiseDescriptorLimit();
    if (descriptors != 0 && descriptors < kDescriptorsWanted) {
        printLine("at most %lu open descriptors: fewer than %lu connections may be held\n",
                  descriptors, static_cast<unsigned long>(kMaxPendingRequests));
    }

    // Chosen before the first launch: with control groups the service first
    // moves itself into a leaf of its own.
    reportProcessContainment();
    // Set up before any control code can arrive: a restart code delivered
    // right after registration must find the settings and must not have its
    // process dropped from the table.
    setSlotSettingReader(readSlotSettingFromConfig, nullptr);
    clearProcessSlots();
    watchProcessSlots();

    serviceStatusHandle = registerServiceControlHandler(serviceName, serviceControlHandler);
    if (serviceStatusHandle == 0) {
        return;
    }

    // Starting until the port is served, so that "started" means a client
    // can connect. The pending report accepts no control code, so nothing
    // but this thread writes the record until the running report (POSIX
    // sends nothing for it and holds control codes until then).
    ServiceStatus pending = serviceStatus;
    pending.controlsAccepted = 0;
    pending.checkPoint = 1;
    pending.waitHint = kStartWaitHintMs;
    setServiceStatus(serviceStatusHandle, pending);

    runSlotActionInOrder(SlotAction::StartSlot1);

    // Kept for the whole life of the command server, which holds pointers to them.
    static std::string downloadDirectory;
    static std::string extractionDirectory;
    downloadDirectory = readConfigString("Downloader", "speechModelDownloadPath",
                                         kDefaultDownloadDirectory, kPathCapacity);
    extractionDirectory = readConfigString("Downloader", "speechModelExtractPath",
                                           kDefaultExtractionDirectory, kPathCapacity);
    // Before the server listens: the lock on the directories, the finish or
    // undo of an installation a kill interrupted, and the sweep of what the
    // service left under names of its own.
    takeInstallDirectories(downloadDirectory.c_str(), extractionDirectory.c_str());

    // The running report comes once the listener is up, or with the reason
    // in the status text (systemctl status) when the port cannot be had; the
    // server then tries again every few seconds and serves once it can.
    static const CommandServerEvents events{onListening, onNotListening, nullptr};
    runCommandServer(downloadDirectory.c_str(), extractionDirectory.c_str(), bounceProcess,
                     engineVersion, modelVersion, 0, &events, readDownloadConnections());
    // Only a socket library that cannot start ends the server: the service
    // then stays reported as running and the control handler keeps working.
    if (!runningReported) reportRunning();
}

void finishServiceStop() {
    // The stop asked the installation to end (install_stop.h) and waited for
    // a placement in progress; the worker now ends its download with its
    // line, removes what it wrote, and tells each waiting download it never
    // started. Bounded: a stop never hangs on a download.
    if (!endDownloadsForStop(kStopCleanupMs)) {
        printLine("stopping with a download still ending; the next start sweeps what it left\n");
    }
}
