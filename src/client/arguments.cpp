#include "client/arguments.h"

#include <CLI/CLI.hpp>

#include "client/exit_status.h"

int parseArguments(int argc, const char* const* argv, ClientOptions* options) {
    CLI::App app{"Controls the Vornick controller service on this machine (127.0.0.1:55569).",
                 "vornickctl"};
    app.require_subcommand(1);

    CLI::App* engine =
        app.add_subcommand("engine-version", "Print the installed speech engine version");
    CLI::App* model = app.add_subcommand("model-version",
                                         "Print the installed speech model version for a language");
    model->add_option("LANG", options->langCode, "Language code, for example ENG")->required();
    CLI::App* bounce = app.add_subcommand("bounce", "Restart managed process 0");

    CLI::App* download = app.add_subcommand(
        "download", "Download, verify and install a model package, showing its progress");
    download->add_option("URL", options->url, "http or https address of the package")->required();
    download->add_option("--sha1", options->sha1, "Expected SHA-1 of the package, 40 hex digits")
        ->required();
    download
        ->add_option("--compression", options->compression,
                     "zip: unpack the archive; none: move the file as it is")
        ->check(CLI::IsMember({"zip", "none"}))
        ->capture_default_str();
    std::string proxy;
    CLI::Option* proxyOption = download->add_option(
        "--proxy", proxy, "Proxy for the transfer, for example http://host:3128");
    bool quiet = false;
    bool raw = false;
    CLI::Option* quietOption =
        download->add_flag("-q,--quiet", quiet, "Print nothing but an error line");
    CLI::Option* rawOption =
        download->add_flag("--raw", raw, "Print the reply's bytes as they arrive");
    quietOption->excludes(rawOption);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        int status = app.exit(error);
        return status == 0 ? kExitSuccess : kExitUsage;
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
