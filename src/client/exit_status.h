#pragma once
// The exit statuses of vornickctl; each outcome has its own, so that scripts
// can tell a refused download from a lost connection or a missing service.
// The help text lists them too (kExitStatusHelp in arguments.cpp).

enum ExitStatus {
    kExitSuccess = 0,          // "COMPLETE", or a full reply to another command
    kExitServiceError = 1,     // the reply ended with an "ERROR" line
    kExitUsage = 2,            // bad arguments, or a value the protocol cannot carry
    kExitIncompleteReply = 3,  // the connection closed before the reply's last line
    kExitUnreachable = 4,      // no connection to the service
    kExitNoModel = 5,          // model-version: no model installed for the language
    kExitNothingStarted = 6,   // bounce: the configuration gives process 0 no command line
    kExitOutputLost = 7,       // standard output could not take the answer (full disk, closed pipe)
    kExitInterrupted = 130,    // download: Ctrl-C; the service goes on (128 + SIGINT, as shells)
};
