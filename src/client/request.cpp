#include "client/request.h"

#include <cctype>
#include <vector>

#include "protocol/protocol.h"
#include "protocol/request_text.h"

namespace {

struct Parameter {
    const char* name;
    const char* label;  // how the user knows the value
    std::optional<std::string> value;
};

bool holdsLineEnd(const std::string& value) {
    return value.find_first_of("\r\n") != std::string::npos;
}

constexpr size_t kSha1Digits = 40;

}  // namespace

bool sha1FromArgument(const std::string& argument, std::string* digest) {
    if (argument.size() < kSha1Digits) return false;
    std::string digits;
    for (size_t i = 0; i < kSha1Digits; ++i) {
        unsigned char c = static_cast<unsigned char>(argument[i]);
        if (!std::isxdigit(c)) return false;
        digits += static_cast<char>(std::tolower(c));
    }
    // sha1sum marks a file read in binary mode with '*', one read as text
    // with a second blank; a name follows either way.
    if (argument.size() > kSha1Digits) {
        std::string rest = argument.substr(kSha1Digits);
        if (rest.size() < 3 || rest[0] != ' ' || (rest[1] != ' ' && rest[1] != '*')) return false;
    }
    *digest = digits;
    return true;
}

bool buildRequest(const ClientOptions& options, std::string* request, std::string* problem) {
    std::string word;
    std::vector<Parameter> parameters;
    switch (options.command) {
        case ClientCommand::EngineVersion:
            word = kEngineVersionCommand;
            break;
        case ClientCommand::ModelVersion:
            word = kModelVersionCommand;
            parameters.push_back({kLanguageCodeParameter, "language code", options.langCode});
            break;
        case ClientCommand::Bounce:
            word = kBounceCommand;
            break;
        case ClientCommand::Download:
            // The service takes the first "name=" it finds anywhere in the
            // request. The url, the one value likely to hold '=' (a query
            // string), goes last so that it cannot shadow the others.
            word = kDownloadCommand;
            parameters.push_back({kCompressionParameter, "compression", options.compression});
            parameters.push_back({kSha1Parameter, "SHA-1 digest", options.sha1});
            parameters.push_back({kProxyParameter, "proxy", options.proxy});
            parameters.push_back({kUrlParameter, "URL", options.url});
            break;
    }

    for (const Parameter& parameter : parameters) {
        if (parameter.value && holdsLineEnd(*parameter.value)) {
            *problem = std::string("the ") + parameter.label +
                       " holds a carriage return or line feed, which the protocol cannot carry";
            return false;
        }
    }

    // The service compares the digest byte for byte with its own lower-case
    // one: any other form would fail only after the whole transfer.
    for (Parameter& parameter : parameters) {
        if (std::string(parameter.name) != kSha1Parameter) continue;
        std::string digest;
        if (!sha1FromArgument(*parameter.value, &digest)) {
            *problem = "the SHA-1 digest '" + *parameter.value +
                       "' is neither 40 hexadecimal digits nor a line of sha1sum output";
            return false;
        }
        parameter.value = digest;
    }

    // The word and each parameter on a line of its own; the end marker ends
    // the last of them and adds the empty line.
    std::string bytes = word;
    for (const Parameter& parameter : parameters) {
        if (parameter.value)
            bytes += kLineEnd + std::string(parameter.name) + "=" + *parameter.value;
    }
    bytes += kEndOfMessage;

    for (const Parameter& parameter : parameters) {
        if (findParameter(bytes.data(), bytes.size(), parameter.name) != parameter.value) {
            *problem = std::string("the service would not read the ") + parameter.label +
                       " as given: another value holds \"" + parameter.name + "=\"";
            return false;
        }
    }
    *request = bytes;
    return true;
}
