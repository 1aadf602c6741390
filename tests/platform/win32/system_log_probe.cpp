// Writes three journal lines through printLine, for win32_system_log_test.sh,
// which reads the event log calls that Wine traces.

#include "platform/console.h"

int main() {
    printLine("ERROR 2.2: bind failed with error %d\n", 10048);
    printLine("Listening on port %d...\n", 55569);
    printLine("download %s: %s\n", "http://127.0.0.1/mod\xC3\xA8les.zip", "installed");
    return 0;
}
