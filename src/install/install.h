#pragma once
// Verification and installation of one package.

// `proxy` may be null. True when installed and "COMPLETE\r\n" was emitted.
bool installPackage(const char* url, const char* compression, const char* sha1, const char* proxy,
                    const char* downloadDir, const char* extractDir);

// Moves `source` (relative to the working directory) to extractDir/base name.
bool moveIntoPlace(const char* source, const char* extractDir);
