// The service's entry: locate the configuration file, read the service name
// and hand the main thread to the dispatcher.

#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/service_manager.h"
#include "service/config.h"
#include "service/defaults.h"
#include "service/service_main.h"

int main(int argc, char** argv) {
    // Asked for its version, the program answers and does not start as a
    // service. Every other argument is ignored, as the service manager may pass its own.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        printLine("%s\n", VORNICK_VERSION);
        endProcess(0);
    }
    if (!locateConfigFile()) {
        endProcess(1);
    }
    std::string name =
        readConfigString("Settings", "ServiceName", kDefaultServiceName, kServiceNameCapacity);
    std::memcpy(serviceName, name.c_str(), name.size() + 1);

    startServiceDispatcher(serviceName, serviceMain);

    // The service thread may still be inside the command server: end the
    // process here rather than run static destructors under it.
    endProcess(0);
}
