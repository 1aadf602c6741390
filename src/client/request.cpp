#include "client/request.h"

#include <cctype>
#include <vector>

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

std::optional<std::string> parameterAsServiceReads(const std::string& request,
                                                   const std::string& name) {
    std::string key = name + "=";
    size_t at = request.find(key);
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + key.size();
    size_t end = request.find_first_of("\r\n", start);
    if (end == std::string::npos) end = request.size();
    return request.substr(start, end - start);
}

bool buildRequest(const ClientOptions& options, std::string* request, std::string* problem) {
    std::string word;
    std::vector<Parameter> parameters;
    switch (options.command) {
        case ClientCommand::EngineVersion:
            word = "get_engine_version";
            break;
        case ClientCommand::ModelVersion:
            word = "get_model_version";
            parameters.push_back({"langCode", "language code", options.langCode});
            break;
        case ClientCommand::Bounce:
            word = "bounce";
            break;
        case ClientCommand::Download:
            // The service takes the first "name=" it finds anywhere in the
            // request. The url, the one value likely to hold '=' (a query
            // string), goes last so that it cannot shadow the others.
            word = "download";
            parameters.push_back({"compression", "compression", options.compression});
            parameters.push_back({"sha1", "SHA-1 digest", options.sha1});
            parameters.push_back({"proxy", "proxy", options.proxy});
            parameters.push_back({"url", "URL", options.url});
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
        if (std::string(parameter.name) != "sha1") continue;
        std::string digest;
        if (!sha1FromArgument(*parameter.value, &digest)) {
            *problem = "the SHA-1 digest '" + *parameter.value +
                       "' is neither 40 hexadecimal digits nor a line of sha1sum output";
            return false;
        }
        parameter.value = digest;
    }

    std::string bytes = word + "\r\n";
    for (const Parameter& parameter : parameters) {
        if (parameter.value) bytes += std::string(parameter.name) + "=" + *parameter.value + "\r\n";
    }
    bytes += "\r\n";

    for (const Parameter& parameter : parameters) {
        if (parameterAsServiceReads(bytes, parameter.name) != parameter.value) {
            *problem = std::string("the service would not read the ") + parameter.label +
                       " as given: another value holds \"" + parameter.name + "=\"";
            return false;
        }
    }
    *request = bytes;
    return true;
}
