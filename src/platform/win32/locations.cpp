/*
 * Sets the Windows values of the default paths and names; both directories end in a backslash, so
 * a file name can be appended directly.
 */
#include "platform/locations.h"

// A namespace-scope const stays local to its file unless an extern declaration comes before it, so
// the include above is needed.
const char kPathSeparator = '\\';

const char* const kDefaultEngineVersionFile = "C:\\Program Files\\VornickServices\\version.txt";
const char* const kDefaultDownloadDirectory =
    "C:\\Documents and Settings\\All Users\\Application Data\\VornickServices\\";
const char* const kDefaultExtractionDirectory =
    "C:\\Documents and Settings\\All Users\\Application Data\\VornickServices\\config\\";

// The client and the service share one installation directory.
const char* const kServiceConfigFromClient = "VornickServices.cfg";
const char* const kServiceOutcomeLog = "the service's event log";
