#include "platform/terminal.h"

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
