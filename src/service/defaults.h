#pragma once
// Default settings for a Linux installation (program under /opt, variable
// data under /var/opt).

inline constexpr const char* kDefaultServiceName = "VornickController";
inline constexpr const char* kDefaultEngineVersionFile = "/opt/VornickServices/version.txt";
inline constexpr const char* kDefaultDownloadDirectory = "/var/opt/VornickServices/";
inline constexpr const char* kDefaultExtractionDirectory = "/var/opt/VornickServices/config/";

inline constexpr size_t kServiceNameCapacity = 500;
inline constexpr size_t kPathCapacity = 259;
