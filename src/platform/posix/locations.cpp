#include "platform/locations.h"

// The program lives under /opt, its variable data under /var/opt.
const char kPathSeparator = '/';

const char* const kDefaultEngineVersionFile = "/opt/VornickServices/version.txt";
const char* const kDefaultDownloadDirectory = "/var/opt/VornickServices/";
const char* const kDefaultExtractionDirectory = "/var/opt/VornickServices/config/";

const char* const kServiceConfigFromClient = "../../opt/VornickServices/VornickServices.cfg";
const char* const kServiceOutcomeLog = "the service's journal (journalctl -u vornick-controller)";
