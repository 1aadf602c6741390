// Request bytes and command-line parsing of vornickctl.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/arguments.h"
#include "client/exit_status.h"
#include "client/request.h"
#include "protocol/request_text.h"

namespace {

ClientOptions downloadOptions() {
    ClientOptions options;
    options.command = ClientCommand::Download;
    options.url = "http://127.0.0.1:8080/models/ENG.zip";
    options.sha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    return options;
}

int parse(std::vector<const char*> words, ClientOptions* options,
          ParseMessages* messages = nullptr) {
    ParseMessages ignored;
    words.insert(words.begin(), "vornickctl");
    return parseArguments(static_cast<int>(words.size()), words.data(), options,
                          messages != nullptr ? messages : &ignored);
}

// What the service reads for `name` in `request`, with the service's own parser.
std::optional<std::string> serviceReads(const std::string& request, const char* name) {
    return findParameter(request.data(), request.size(), name);
}

std::string commandLine(const std::vector<const char*>& words) {
    std::string line = "vornickctl";
    for (const char* word : words) line += std::string(" ") + word;
    return line;
}

TEST(VornickctlRequest, EachCommandIsItsWordAndParameterLinesEndingInAnEmptyLine) {
    struct Case {
        ClientOptions options;
        std::string expected;
    };
    ClientOptions engine;
    engine.command = ClientCommand::EngineVersion;
    ClientOptions model;
    model.command = ClientCommand::ModelVersion;
    model.langCode = "ENG";
    ClientOptions bounce;
    bounce.command = ClientCommand::Bounce;
    ClientOptions viaProxy = downloadOptions();
    viaProxy.proxy = "http://127.0.0.1:3128";
    viaProxy.compression = "none";
    const Case cases[] = {
        {engine, "get_engine_version\r\n\r\n"},
        {model, "get_model_version\r\nlangCode=ENG\r\n\r\n"},
        {bounce, "bounce\r\n\r\n"},
        {downloadOptions(),
         "download\r\ncompression=zip\r\nsha1=da39a3ee5e6b4b0d3255bfef95601890afd80709\r\n"
         "url=http://127.0.0.1:8080/models/ENG.zip\r\n\r\n"},
        {viaProxy,
         "download\r\ncompression=none\r\nsha1=da39a3ee5e6b4b0d3255bfef95601890afd80709\r\n"
         "proxy=http://127.0.0.1:3128\r\nurl=http://127.0.0.1:8080/models/ENG.zip\r\n\r\n"},
    };
    for (const Case& c : cases) {
        std::string request;
        std::string problem;
        ASSERT_TRUE(buildRequest(c.options, &request, &problem)) << problem;
        EXPECT_EQ(request, c.expected);
        EXPECT_TRUE(requestIsComplete(request.data(), request.size())) << request;
    }
}

TEST(VornickctlRequest, AnEmptyProxyIsSentAndAnEmptyLanguageCodeToo) {
    ClientOptions options = downloadOptions();
    options.proxy = "";
    std::string request;
    std::string problem;
    ASSERT_TRUE(buildRequest(options, &request, &problem)) << problem;
    EXPECT_NE(request.find("\r\nproxy=\r\n"), std::string::npos) << request;

    ClientOptions model;
    model.command = ClientCommand::ModelVersion;
    ASSERT_TRUE(buildRequest(model, &request, &problem)) << problem;
    EXPECT_EQ(request, "get_model_version\r\nlangCode=\r\n\r\n");
}

TEST(VornickctlRequest, ACarriageReturnOrLineFeedInAnyValueIsRefused) {
    struct Case {
        const char* what;
        void (*spoil)(ClientOptions*);
        const char* label;
    };
    const Case cases[] = {
        {"LF in url", [](ClientOptions* o) { o->url += "\nsha1=0"; }, "URL"},
        {"CR in url", [](ClientOptions* o) { o->url += "\r"; }, "URL"},
        {"CR LF in sha1", [](ClientOptions* o) { o->sha1 += "\r\n"; }, "SHA-1 digest"},
        {"LF in proxy", [](ClientOptions* o) { o->proxy = "http://p:1\n"; }, "proxy"},
        {"CR in proxy", [](ClientOptions* o) { o->proxy = "\rhttp://p:1"; }, "proxy"},
        {"LF in language code",
         [](ClientOptions* o) {
             o->command = ClientCommand::ModelVersion;
             o->langCode = "EN\nG";
         },
         "language code"},
    };
    for (const Case& c : cases) {
        ClientOptions options = downloadOptions();
        c.spoil(&options);
        std::string request = "untouched";
        std::string problem;
        EXPECT_FALSE(buildRequest(options, &request, &problem)) << c.what;
        EXPECT_EQ(request, "untouched") << c.what;
        EXPECT_NE(problem.find(c.label), std::string::npos) << c.what << ": " << problem;
        EXPECT_NE(problem.find("carriage return or line feed"), std::string::npos)
            << c.what << ": " << problem;
    }
}

TEST(VornickctlRequest, AValueThatTheServiceWouldReadAsAnotherParameterIsRefused) {
    // The service takes the first "name=" anywhere in the request.
    ClientOptions proxyInUrl = downloadOptions();
    proxyInUrl.url = "http://h/p.zip?proxy=http://elsewhere:8080";
    ClientOptions urlInProxy = downloadOptions();
    urlInProxy.proxy = "http://user:url=x@p:3128";
    for (const ClientOptions& options : {proxyInUrl, urlInProxy}) {
        std::string request;
        std::string problem;
        EXPECT_FALSE(buildRequest(options, &request, &problem)) << "url " << options.url;
        EXPECT_NE(problem.find("would not read"), std::string::npos) << problem;
    }

    // Query strings naming the other parameters are safe: those lines come first.
    ClientOptions query = downloadOptions();
    query.url = "http://h/get?sha1=0&compression=none&url=x";
    query.proxy = "http://p:3128";
    std::string request;
    std::string problem;
    ASSERT_TRUE(buildRequest(query, &request, &problem)) << problem;
    EXPECT_EQ(serviceReads(request, "url"), query.url);
    EXPECT_EQ(serviceReads(request, "sha1"), query.sha1);
    EXPECT_EQ(serviceReads(request, "compression"), "zip");
}

TEST(VornickctlRequest, TheDigestIsSentInLowerCaseFromEitherCaseOrASha1sumLine) {
    const std::string digest = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    const char* accepted[] = {
        "da39a3ee5e6b4b0d3255bfef95601890afd80709",
        "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
        "Da39A3ee5e6b4b0d3255bfef95601890afd80709",
        "da39a3ee5e6b4b0d3255bfef95601890afd80709  ENG.zip",
        "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709 *ENG.zip",
        "da39a3ee5e6b4b0d3255bfef95601890afd80709  -",
        "da39a3ee5e6b4b0d3255bfef95601890afd80709  /tmp/a file.zip",
    };
    for (const char* sha1 : accepted) {
        ClientOptions options = downloadOptions();
        options.sha1 = sha1;
        std::string request;
        std::string problem;
        ASSERT_TRUE(buildRequest(options, &request, &problem)) << sha1 << ": " << problem;
        EXPECT_EQ(serviceReads(request, "sha1"), digest) << sha1;
    }
}

TEST(VornickctlRequest, AnythingElseAsTheDigestIsRefusedWithItsValue) {
    const char* refused[] = {
        "",
        "abc",
        "da39a3ee5e6b4b0d3255bfef95601890afd8070",            // 39 digits
        "da39a3ee5e6b4b0d3255bfef95601890afd807090",          // 41 digits
        "da39a3ee5e6b4b0d3255bfef95601890afd8070g",           // not hexadecimal
        " da39a3ee5e6b4b0d3255bfef95601890afd80709",          // leading blank
        "da39a3ee5e6b4b0d3255bfef95601890afd80709 ",          // trailing blank
        "da39a3ee5e6b4b0d3255bfef95601890afd80709 ENG.zip",   // one blank
        "da39a3ee5e6b4b0d3255bfef95601890afd80709  ",         // no file name
        "da39a3ee5e6b4b0d3255bfef95601890afd80709\tENG.zip",  // a tab
        "0x39a3ee5e6b4b0d3255bfef95601890afd80709",
        "SHA1 (ENG.zip) = da39a3ee5e6b4b0d3255bfef95601890afd80709",
    };
    for (const char* sha1 : refused) {
        ClientOptions options = downloadOptions();
        options.sha1 = sha1;
        std::string request = "untouched";
        std::string problem;
        EXPECT_FALSE(buildRequest(options, &request, &problem)) << "\"" << sha1 << "\"";
        EXPECT_EQ(request, "untouched");
        EXPECT_EQ(problem, "the SHA-1 digest '" + std::string(sha1) +
                               "' is neither 40 hexadecimal digits nor a line of sha1sum output");
    }
}

TEST(VornickctlArguments, DownloadDefaultsToZipWithoutProxy) {
    ClientOptions options;
    ASSERT_EQ(parse({"download", "http://h/a.zip", "--sha1", "abc"}, &options), -1);
    EXPECT_EQ(options.command, ClientCommand::Download);
    EXPECT_EQ(options.url, "http://h/a.zip");
    EXPECT_EQ(options.sha1, "abc");
    EXPECT_EQ(options.compression, "zip");
    EXPECT_FALSE(options.proxy.has_value());
    EXPECT_EQ(options.output, OutputMode::Normal);
}

TEST(VornickctlArguments, DownloadOptionsAreTaken) {
    ClientOptions options;
    ASSERT_EQ(parse({"download", "http://h/a.bin", "--sha1", "abc", "--compression", "none",
                     "--proxy", "", "--raw"},
                    &options),
              -1);
    EXPECT_EQ(options.compression, "none");
    ASSERT_TRUE(options.proxy.has_value());
    EXPECT_EQ(*options.proxy, "");
    EXPECT_EQ(options.output, OutputMode::Raw);

    ClientOptions quiet;
    ASSERT_EQ(parse({"download", "-q", "http://h/a.zip", "--sha1", "abc"}, &quiet), -1);
    EXPECT_EQ(quiet.output, OutputMode::Quiet);

    ClientOptions model;
    ASSERT_EQ(parse({"model-version", "ENG"}, &model), -1);
    EXPECT_EQ(model.command, ClientCommand::ModelVersion);
    EXPECT_EQ(model.langCode, "ENG");
}

TEST(VornickctlArguments, BadCommandLinesSayWhatIsWrongAndWhereTheHelpIs) {
    struct Case {
        std::vector<const char*> words;
        std::string err;
    };
    const Case cases[] = {
        {{"frobnicate"},
         "vornickctl: unknown command 'frobnicate'\nRun 'vornickctl --help' for usage.\n"},
        {{"frobnicate", "ENG"},
         "vornickctl: unknown command 'frobnicate'\nRun 'vornickctl --help' for usage.\n"},
        {{"--frobnicate"},
         "vornickctl: unknown option '--frobnicate'\nRun 'vornickctl --help' for usage.\n"},
        {{}, "vornickctl: no command given\nRun 'vornickctl --help' for usage.\n"},
        {{"model-version"},
         "vornickctl: LANG is required\nRun 'vornickctl model-version --help' for usage.\n"},
        {{"download", "http://h/a.zip", "--sha1", "abc", "--compression", "gzip"},
         "vornickctl: --compression: gzip not in {zip,none}\n"
         "Run 'vornickctl download --help' for usage.\n"},
    };
    for (const Case& c : cases) {
        ClientOptions options;
        ParseMessages messages;
        EXPECT_EQ(parse(c.words, &options, &messages), kExitUsage) << commandLine(c.words);
        EXPECT_EQ(messages.err, c.err) << commandLine(c.words);
        EXPECT_EQ(messages.out, "") << commandLine(c.words);
    }
}

TEST(VornickctlArguments, VersionIsOneLineAndHelpListsTheExitStatuses) {
    ClientOptions options;
    ParseMessages version;
    EXPECT_EQ(parse({"--version"}, &options, &version), kExitSuccess);
    EXPECT_EQ(version.out, VORNICK_VERSION "\n");
    EXPECT_EQ(version.err, "");

    ParseMessages help;
    EXPECT_EQ(parse({"--help"}, &options, &help), kExitSuccess);
    for (const char* text :
         {"--version", "4  the service cannot be reached", "5  model-version: no model"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text << " missing in " << help.out;
    }
}

TEST(VornickctlArguments, BadCommandLinesEndWithTheUsageStatusAndHelpWithZero) {
    const std::vector<std::vector<const char*>> bad = {
        {},
        {"frobnicate"},
        {"model-version"},
        {"engine-version", "extra"},
        {"download", "http://h/a.zip"},
        {"download", "--sha1", "abc"},
        {"download", "http://h/a.zip", "--sha1", "abc", "--compression", "gzip"},
        {"download", "http://h/a.zip", "--sha1", "abc", "--quiet", "--raw"},
    };
    for (const auto& words : bad) {
        ClientOptions options;
        ParseMessages messages;
        EXPECT_EQ(parse(words, &options, &messages), kExitUsage) << commandLine(words);
        EXPECT_EQ(messages.err.rfind("vornickctl: ", 0), 0u) << messages.err;
    }
    for (const char* command : {"engine-version", "model-version", "bounce", "download"}) {
        ClientOptions options;
        EXPECT_EQ(parse({command, "--help"}, &options), kExitSuccess) << command;
    }
}

}  // namespace
