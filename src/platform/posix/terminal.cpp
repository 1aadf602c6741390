#include "platform/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

bool standardOutputIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

int standardOutputColumns(int fallback) {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return fallback;
    return size.ws_col;
}

// SIGPIPE's default action ends the process before the failed write returns.
void ignoreClosedPipes() {
    signal(SIGPIPE, SIG_IGN);
}

namespace {

volatile sig_atomic_t interrupted = 0;

// Does no more than set the flag, since few operations are allowed inside a signal handler.
void recordInterrupt(int) {
    interrupted = 1;
}

}  // namespace

void watchInterruptKey() {
    struct sigaction action {};
    action.sa_handler = recordInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

bool interruptRequested() {
    return interrupted != 0;
}
