#include "client/request.h"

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

}  // namespace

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
