// Prints the service's SHA-1 of a file the way sha1sum does, so that the
// bench script can time it beside other tools in whole processes.
// VORNICK_SHA1_PORTABLE=1 in the environment selects the portable code.

#include <cstdio>
#include <string>

#include "digest/sha1.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    std::string digest = sha1OfFile(argv[1]);
    if (digest.empty()) {
        std::fprintf(stderr, "%s: cannot read\n", argv[1]);
        return 1;
    }
    std::printf("%s  %s\n", digest.c_str(), argv[1]);
    return 0;
}
