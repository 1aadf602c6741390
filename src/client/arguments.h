#pragma once
// The command line of vornickctl: one subcommand and its options.

#include <optional>
#include <string>

#include "protocol/protocol.h"

enum class ClientCommand { EngineVersion, ModelVersion, Bounce, Download };

// How a download reply is shown.
enum class OutputMode {
    Normal,  // progress bar on a terminal, plain progress lines elsewhere
    Quiet,   // nothing on standard output
    Raw,     // the reply's bytes as they arrive
};

struct ClientOptions {
    ClientCommand command = ClientCommand::EngineVersion;
    std::string langCode;                       // model-version
    std::string url;                            // download
    std::string sha1;                           // download; as given, see sha1FromArgument
    std::string compression = kZipCompression;  // download
    std::optional<std::string> proxy;           // download; an empty proxy is still sent
    OutputMode output = OutputMode::Normal;
};

// What parsing has to say: help or the version for standard output, a usage
// error for standard error.
struct ParseMessages {
    std::string out;
    std::string err;
};

// Parses argv into `options`. Returns -1 when the command is to run, else the
// exit status to end with at once (0 after --help or --version, kExitUsage
// after an error), with the texts to print in `messages`. Every error text
// starts with "vornickctl: " and ends with a pointer to the help.
int parseArguments(int argc, const char* const* argv, ClientOptions* options,
                   ParseMessages* messages);
