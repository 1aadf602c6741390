#pragma once
// The service's configuration file as the client can find it. The protocol
// tells the client nothing about the managed processes: "bounce" gets
// "bouncing" whether or not process 0 has anything to start. The client
// reads the file that the service reads at every start of process 0, where
// it can find it, to say when nothing was started.

#include <string>

// The configuration beside the client (the build tree, where the demo's
// service and configuration lie too; an installation that keeps both
// programs in one directory), else the installed service's (see
// kServiceConfigFromClient). Empty when neither exists.
std::string findServiceConfig();

// True when the file at `path` gives managed process `slot` no command line
// that the service would start (none, or one shorter than 5 characters,
// the service's own rule).
bool slotHasNoCommandLine(const std::string& path, int slot);

// True when a configuration lies beside the client where an installation
// puts none (POSIX: the build tree, which the demo runs from): the service
// that reads it runs from a terminal, and its lines show there, not in the
// journal. On Windows the installation keeps both in one folder, so this is
// never true there.
bool serviceRunsFromBuildTree();
