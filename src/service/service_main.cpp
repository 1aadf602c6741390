#include "service/service_main.h"

#include <cstring>
#include <string>

#include "install/download.h"
#include "install/staging.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "server/command_server.h"
#include "service/config.h"
#include "service/control_handler.h"
#include "service/defaults.h"
#include "service/versions.h"
#include "supervisor/process_slots.h"

ServiceStatus serviceStatus{};
ServiceStatusHandle serviceStatusHandle = 0;
char serviceName[512] = "";

namespace {

// The slots read their settings from the configuration file, anew at every start.
std::string readSlotSetting(void* /*userData*/, const char* section, const char* key,
                            size_t capacity) {
    return readConfigString(section, key, "", capacity);
}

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

}  // namespace

void serviceMain(int /*argc*/, char** /*argv*/) {
    serviceStatus.serviceType = kServiceOwnProcess | kServiceShareProcess;
    serviceStatus.currentState = kServiceStartPending;
    serviceStatus.controlsAccepted = kAcceptStop | kAcceptPauseContinue | kAcceptShutdown;
    serviceStatus.win32ExitCode = 0;
    serviceStatus.serviceSpecificExitCode = 0;
    serviceStatus.checkPoint = 0;
    serviceStatus.waitHint = 0;

    // Set up before any control code can arrive: a restart code delivered
    // right after registration must find the settings and must not have its
    // process dropped from the table.
    // Chosen before the first launch: with control groups the service first
    // moves itself into a leaf of its own.
    reportProcessContainment();
    setSlotSettingReader(readSlotSetting, nullptr);
    clearProcessSlots();
    watchProcessSlots();

    serviceStatusHandle = registerServiceControlHandler(serviceName, serviceControlHandler);
    if (serviceStatusHandle == 0) {
        return;
    }

    // The first and only report made here: a start-pending state is never
    // reported. From now on only the control handler writes the record.
    serviceStatus.currentState = kServiceRunning;
    serviceStatus.checkPoint = 0;
    serviceStatus.waitHint = 0;
    setServiceStatus(serviceStatusHandle, serviceStatus);

    startProcessSlot(1);

    // Kept for the whole life of the command server, which holds pointers to them.
    static std::string downloadDirectory;
    static std::string extractionDirectory;
    downloadDirectory = readConfigString("Downloader", "speechModelDownloadPath",
                                         kDefaultDownloadDirectory, kPathCapacity);
    extractionDirectory = readConfigString("Downloader", "speechModelExtractPath",
                                           kDefaultExtractionDirectory, kPathCapacity);
    // What a service ended in the middle of a download or an extraction left
    // behind: partial transfers and staging directories, both under names of
    // the service's own.
    sweepDownloadLeftovers(downloadDirectory.c_str());
    sweepStagingDirectories(extractionDirectory.c_str());

    // Returns only when the server cannot be set up; the service then stays
    // reported as running and the control handler keeps working.
    RequestServerFailure failure;
    runCommandServer(downloadDirectory.c_str(), extractionDirectory.c_str(), bounceProcess,
                     engineVersion, modelVersion, 0, &failure);
    // The numbered line went to standard output; the service manager shows
    // the reason beside the running state (systemctl status).
    reportServiceStatusText(describeRequestServerFailure(failure).c_str());
}
