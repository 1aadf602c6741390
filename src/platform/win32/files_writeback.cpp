#include "platform/files.h"

// Windows has no call that starts the writes of a file's cached pages
// without waiting for them; the _commit in flushToDisk writes them all.
FileResult startWriteback(FILE*) {
    return FileResult{};
}
