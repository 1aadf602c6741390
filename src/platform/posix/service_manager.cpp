#include "platform/service_manager.h"
#include "platform/system_log.h"
#include "platform/thread.h"

#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

std::mutex registrationMutex;
std::condition_variable registrationMade;
ControlHandlerFunction registeredHandler = nullptr;
// Set by the service's first status report: until then it is still starting
// and writes its status record itself, so no control code is delivered.
bool firstReportMade = false;

std::atomic<bool> stoppedReported{false};

// Set by the service thread, read by whichever thread reports a state.
std::mutex noteMutex;
std::string statusNote;

// A line feed would start a field of its own, as "READY=1" does.
std::string withoutControlBytes(const char* text) {
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        out += byte < 0x20 || byte == 0x7f ? ' ' : *c;
    }
    return out;
}

// The signals that carry control codes. They are blocked in every thread and
// taken only by the dispatcher's sigwaitinfo, so none of them can interrupt
// or end the service behind the handler's back.
sigset_t controlSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGTSTP, SIGCONT, SIGUSR1, SIGUSR2, SIGHUP}) {
        sigaddset(&set, signal);
    }
    sigaddset(&set, SIGRTMIN);
    return set;
}

uint32_t controlCodeFor(int signal, const siginfo_t& info) {
    switch (signal) {
        case SIGTERM:
        case SIGINT:
            return kControlStop;
        case SIGTSTP:
            return kControlPause;
        case SIGCONT:
            return kControlContinue;
        case SIGUSR1:
            return kControlRestartSlot0;
        case SIGUSR2:
            return kControlRestartSlot1;
        case SIGHUP:
            return kControlRestartBothSlots;
        default:
            // SIGRTMIN: the value that sigqueue sent with it, or 0 without one.
            return info.si_code == SI_QUEUE ? static_cast<uint32_t>(info.si_value.sival_int)
                                            : kControlNone;
    }
}

}  // namespace

bool startServiceDispatcher(const char* /*serviceName*/, ServiceMainFunction serviceMain) {
    // Blocked before the service thread exists, so every thread inherits the
    // mask. A send to a gone peer must not end the service either.
    sigset_t signals = controlSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // SIGCHLD too: the process watch takes it on a thread of its own.
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &childSignal, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // An ignored SIGCHLD survives exec from whoever started the service; it
    // would have the kernel reap a managed process that ends by itself and
    // free its pid before the slot's stop signals it.
    signal(SIGCHLD, SIG_DFL);

    // The service's own thread, as the Windows dispatcher makes one; no
    // thread, no service: the start fails.
    static ServiceMainFunction started = serviceMain;
    if (!startThread([](void*) { started(0, nullptr); }, nullptr)) return false;

    // Signals that arrive before the handler is registered and the service
    // has reported its first state stay pending and are delivered then.
    ControlHandlerFunction handler;
    {
        std::unique_lock<std::mutex> lock(registrationMutex);
        registrationMade.wait(lock, [] { return registeredHandler != nullptr && firstReportMade; });
        handler = registeredHandler;
    }

    while (!stoppedReported.load()) {
        siginfo_t info{};
        int signal = sigwaitinfo(&signals, &info);
        if (signal < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        handler(controlCodeFor(signal, info));
    }
    return true;
}

ServiceStatusHandle registerServiceControlHandler(const char* /*serviceName*/,
                                                  ControlHandlerFunction handler) {
    {
        std::lock_guard<std::mutex> lock(registrationMutex);
        registeredHandler = handler;
    }
    registrationMade.notify_all();
    return 1;
}

bool setServiceStatus(ServiceStatusHandle /*handle*/, const ServiceStatus& status) {
    std::string note;
    {
        std::lock_guard<std::mutex> lock(noteMutex);
        note = statusNote;
    }
    std::string datagram;
    switch (status.currentState) {
        case kServiceRunning:
            datagram = "READY=1\nSTATUS=" + (note.empty() ? std::string("running") : note);
            break;
        case kServicePaused:
            datagram = note.empty() ? "STATUS=paused" : "STATUS=paused; " + note;
            break;
        case kServiceStopped:
            datagram = "STOPPING=1\nSTATUS=stopped";
            break;
        default:
            return false;
    }
    int result = sd_notify(0, datagram.c_str());
    if (status.currentState == kServiceStopped) {
        stoppedReported.store(true);
    }
    {
        std::lock_guard<std::mutex> lock(registrationMutex);
        firstReportMade = true;
    }
    registrationMade.notify_all();
    return result >= 0;
}

bool reportServiceStatusText(const char* text) {
    std::string datagram = "STATUS=" + withoutControlBytes(text);
    return sd_notify(0, datagram.c_str()) > 0;
}

void setServiceStatusNote(const char* text) {
    std::lock_guard<std::mutex> lock(noteMutex);
    statusNote = withoutControlBytes(text);
}

// The journal takes the service's standard output, which printLine has
// written already: there is no second log to write.
void writeSystemLog(const char*, va_list) {}
