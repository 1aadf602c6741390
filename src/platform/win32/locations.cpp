#include "platform/locations.h"

const char kPathSeparator = '\\';

const char* const kDefaultEngineVersionFile = "C:\\Program Files\\VornickServices\\version.txt";
const char* const kDefaultDownloadDirectory =
    "C:\\Documents and Settings\\All Users\\Application Data\\VornickServices\\";
const char* const kDefaultExtractionDirectory =
    "C:\\Documents and Settings\\All Users\\Application Data\\VornickServices\\config\\";
