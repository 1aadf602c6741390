#include "platform/locations.h"

// The program lives under /opt, its variable data under /var/opt.
const char kPathSeparator = '/';

const char* const kDefaultEngineVersionFile = "/opt/VornickServices/version.txt";
const char* const kDefaultDownloadDirectory = "/var/opt/VornickServices/";
const char* const kDefaultExtractionDirectory = "/var/opt/VornickServices/config/";
