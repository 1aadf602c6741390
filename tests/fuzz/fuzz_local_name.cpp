// Urls of any shape through the derivation of the local file name and its
// check. A name that passes the check is opened for writing in the download
// directory, so it must name a file directly there and nothing else.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "transfer/download.h"

namespace {

constexpr size_t kMaxLocalName = 258;

void fail(const char* what, const std::string& url, const std::string& name) {
    std::fprintf(stderr, "%s: url of %zu bytes gave a name of %zu bytes\n", what, url.size(),
                 name.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The url arrives as a C string: its first zero byte ends it.
    std::string url(reinterpret_cast<const char*>(data), size);
    url.resize(url.find('\0') == std::string::npos ? url.size() : url.find('\0'));

    std::string name = localNameFromUrl(url.c_str());
    if (name.size() > kMaxLocalName) fail("name longer than 258 bytes", url, name);
    if (name.find('\0') != std::string::npos) fail("name holds a zero byte", url, name);

    // Without escapes the name is a piece of the url before any '?'.
    std::string path = url.substr(0, url.find('?'));
    if (path.find('%') == std::string::npos && path.find(name) == std::string::npos) {
        fail("name is not taken from the url", url, name);
    }

    if (isAcceptableLocalName(name)) {
        if (name.empty()) fail("empty name accepted", url, name);
        if (name == "." || name == "..") fail("dot name accepted", url, name);
        if (name.find_first_of("/\\:") != std::string::npos) {
            fail("name with a separator or drive colon accepted", url, name);
        }
    }
    return 0;
}
