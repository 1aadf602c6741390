// Writes journal lines through printLine, for win32_system_log_test.sh, which
// reads the event log calls that Wine traces: the numbered and the other
// failure lines (errors) and plain lines (information), as the service writes
// them.

#include "platform/console.h"
#include "protocol/protocol.h"

int main() {
    printLine("ERROR 2.2: bind failed with error %d\n", 10048);
    printLine("Listening on port %d...\n", kCommandPort);
    printLine("download %s: %s\n", "http://127.0.0.1/mod\xC3\xA8les.zip", "COMPLETE");
    printLine("download %s: %s (%s)\n", "http://127.0.0.1/en.zip",
              "ERROR 1.0: Couldn't open en.zip for writing",
              "download directory C:\\VData\\dl\\: No such file or directory");
    printLine("%s could not be launched: %s\n", "Process1", "error 2");
    printLine("extraction directory %s cannot be locked (error %d): no sweep, no recovery\n",
              "C:\\VData\\models\\", 5);
    printLine("Process%d (pid %u) ended by itself: exit status %d\n", 0, 42u, 3);
    return 0;
}
