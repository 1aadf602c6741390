// The system's service control manager. It starts the service's thread,
// delivers control codes one at a time on the thread that called the
// dispatcher, and takes the status reports. Until the first report the
// service stands at start pending, and the manager refuses to send it
// controls, so no code reaches the handler while the service is starting.

#include "platform/service_manager.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<ServiceMainFunction> registeredServiceMain{nullptr};
std::atomic<ControlHandlerFunction> registeredHandler{nullptr};

void WINAPI serviceMainEntry(DWORD argc, LPSTR* argv) {
    if (ServiceMainFunction serviceMain = registeredServiceMain.load()) {
        serviceMain(static_cast<int>(argc), argv);
    }
}

void WINAPI controlHandlerEntry(DWORD code) {
    if (ControlHandlerFunction handler = registeredHandler.load()) handler(code);
}

}  // namespace

// False at once when the process was not started by the service manager
// (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).
bool startServiceDispatcher(const char* serviceName, ServiceMainFunction serviceMain) {
    registeredServiceMain.store(serviceMain);
    SERVICE_TABLE_ENTRYA table[] = {
        {const_cast<LPSTR>(serviceName), serviceMainEntry},
        {nullptr, nullptr},
    };
    return StartServiceCtrlDispatcherA(table) != 0;
}

ServiceStatusHandle registerServiceControlHandler(const char* serviceName,
                                                  ControlHandlerFunction handler) {
    registeredHandler.store(handler);
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(serviceName, controlHandlerEntry);
    return reinterpret_cast<ServiceStatusHandle>(handle);
}

bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
    SERVICE_STATUS record{};
    record.dwServiceType = status.serviceType;
    record.dwCurrentState = status.currentState;
    record.dwControlsAccepted = status.controlsAccepted;
    record.dwWin32ExitCode = status.win32ExitCode;
    record.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
    record.dwCheckPoint = status.checkPoint;
    record.dwWaitHint = status.waitHint;
    return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &record) != 0;
}

// The status record has no free text: the numbered line on standard output is
// all there is.
bool reportServiceStatusText(const char* /*text*/) {
    return false;
}

void setServiceStatusNote(const char* /*text*/) {}
