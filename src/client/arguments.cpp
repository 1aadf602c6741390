#include "client/arguments.h"

#include <CLI/CLI.hpp>

#include <sstream>
#include <vector>

#include "client/exit_status.h"

namespace {

const char kExitStatusHelp[] =
    "Exit status:\n"
    "    0  the command succeeded\n"
    "    1  the download ended with the service's ERROR line\n"
    "    2  bad arguments, or a value the protocol cannot carry; nothing was sent\n"
    "    3  the connection closed before the reply's last line\n"
    "    4  the service cannot be reached\n"
    "    5  model-version: no model is installed for the language\n"
    "    6  bounce: the service's configuration gives process 0 no command line\n"
    "    7  standard output could not be written (a full disk, a closed pipe)\n"
    "  130  download: interrupted (Ctrl-C); the service goes on with it";

// An empty command points to the general help; "download" gives "Run 'vornickctl download --help'
// for usage."
std::string helpHint(const std::string& command) {
    std::string words = command.empty() ? "vornickctl" : "vornickctl " + command;
    return "Run '" + words + " --help' for usage.\n";
}

// The usage error for a command line on which no command was recognised: the
// first word left over is either an unknown option or an unknown command.
std::string missingCommandError(const std::vector<std::string>& leftOver) {
    if (leftOver.empty()) return "vornickctl: no command given\n";
    const std::string& word = leftOver.front();
    if (!word.empty() && word[0] == '-') return "vornickctl: unknown option '" + word + "'\n";
    return "vornickctl: unknown command '" + word + "'\n";
}

}  // namespace

int parseArguments(int argc, const char* const* argv, ClientOptions* options,
                   ParseMessages* messages) {
    CLI::App app{"Controls the Vornick controller service on this machine (127.0.0.1:55569).",
                 "vornickctl"};
    app.require_subcommand(1);
    app.set_version_flag("--version", VORNICK_VERSION, "Print the version of vornickctl and exit");
    app.footer(kExitStatusHelp);

    CLI::App* engine =
        app.add_subcommand("engine-version", "Print the installed speech engine version");
    CLI::App* model = app.add_subcommand("model-version",
                                         "Print the installed speech model version for a language");
    model->add_option("LANG", options->langCode, "Language code, for example ENG")->required();
    model->footer(
        "When no model is installed for LANG (the service reports version 0.0.0), nothing is\n"
        "printed on standard output, a message goes to standard error and the exit status is 5.");
    CLI::App* bounce = app.add_subcommand("bounce", "Restart managed process 0");
    bounce->footer(
        "When the service's configuration file (found beside vornickctl or where the\n"
        "service is installed) gives process 0 no command line, the service starts\n"
        "nothing: that is said on standard error and the exit status is 6.");

    CLI::App* download = app.add_subcommand(
        "download", "Download, verify and install a model package, showing its progress");
    download->add_option("URL", options->url, "http or https address of the package")->required();
    download
        ->add_option("--sha1", options->sha1,
                     "Expected SHA-1 of the package: 40 hex digits, or a line of sha1sum output")
        ->required();
    download
        ->add_option("--compression", options->compression,
                     "zip: unpack the archive; none: move the file as it is")
        ->check(CLI::IsMember({kZipCompression, kNoCompression}))
        ->capture_default_str();
    std::string proxy;
    CLI::Option* proxyOption = download->add_option(
        "--proxy", proxy, "Proxy for the transfer, for example http://host:3128");
    bool quiet = false;
    bool raw = false;
    CLI::Option* quietOption =
        download->add_flag("-q,--quiet", quiet, "Print nothing but the service's error line");
    CLI::Option* rawOption =
        download->add_flag("--raw", raw, "Print the reply's bytes as they arrive");
    quietOption->excludes(rawOption);

    const std::vector<CLI::App*> commands = {engine, model, bounce, download};
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            // --help or --version: CLI11 writes the text.
            std::ostringstream out;
            std::ostringstream err;
            app.exit(error, out, err);
            messages->out = out.str();
            messages->err = err.str();
            return kExitSuccess;
        }
        std::string command;
        for (const CLI::App* candidate : commands) {
            if (candidate->parsed()) command = candidate->get_name();
        }
        if (command.empty() && error.get_name() == "RequiredError") {
            messages->err = missingCommandError(app.remaining());
        } else {
            messages->err = std::string("vornickctl: ") + error.what() + "\n";
        }
        messages->err += helpHint(command);
        return kExitUsage;
    }

    if (engine->parsed()) {
        options->command = ClientCommand::EngineVersion;
    } else if (model->parsed()) {
        options->command = ClientCommand::ModelVersion;
    } else if (bounce->parsed()) {
        options->command = ClientCommand::Bounce;
    } else {
        options->command = ClientCommand::Download;
        if (proxyOption->count() > 0) options->proxy = proxy;
        if (quiet) options->output = OutputMode::Quiet;
        if (raw) options->output = OutputMode::Raw;
    }
    return -1;
}
