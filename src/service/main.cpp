// The service's entry: locate the configuration file, read the service name
// and hand the main thread to the dispatcher.

#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/service_manager.h"
#include "service/config.h"
#include "service/defaults.h"
#include "service/service_main.h"

namespace {

constexpr int kUsageExitStatus = 2;

const char kUsage[] =
    "usage: %s [--version | --help]\n"
    "Runs the service under the service manager when started without options;\n"
    "its settings are in VornickServices.cfg beside the executable.\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n";

}  // namespace

int main(int argc, char** argv) {
    // An option answers and ends the program: none of them starts the
    // service, so a mistyped one cannot start a second instance. The service
    // manager starts the service without options (Windows hands its start
    // arguments to the service's entry, not here).
    if (argc > 1) {
        const char* name = argv[0] != nullptr ? argv[0] : "vornick-controller";
        if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
            printLine("%s\n", VORNICK_VERSION);
            endProcess(0);
        }
        if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
            printLine(kUsage, name);
            endProcess(0);
        }
        printErrorLine("%s: unknown option %s (try --help)\n", name, argv[1]);
        endProcess(kUsageExitStatus);
    }
    if (!locateConfigFile()) {
        endProcess(1);
    }
    std::string name =
        readConfigString("Settings", "ServiceName", kDefaultServiceName, kServiceNameCapacity);
    std::memcpy(serviceName, name.c_str(), name.size() + 1);

    startServiceDispatcher(serviceName, serviceMain);
    finishServiceStop();

    // The service thread may still be inside the command server: end the
    // process here rather than run static destructors under it.
    endProcess(0);
}
