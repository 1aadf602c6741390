/*
 * Asks the system about a descriptor; a failed query or zero width gives the fallback.
 */
#include "client/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool isTerminal(int fd) {
    return isatty(fd) == 1;
}

int terminalColumns(int fd, int fallback) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return fallback;
    return size.ws_col;
}
