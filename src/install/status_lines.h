#pragma once
// The numbered lines of a download's reply that more than one step of the
// installation emits, each written once.

inline constexpr const char* kCouldNotOpenLine = "ERROR 1.0: Couldn't open %s for writing\r\n";
inline constexpr const char* kEntryUnopenableLine = "ERROR 1.2: zip_fopen_index(%d) failed\r\n";
inline constexpr const char* kEntryRefusedLine = "ERROR 1.3: fopen(%s) failed\r\n";
inline constexpr const char* kUnusableDirectoryLine =
    "ERROR 1.9: Couldn't use extraction directory %s (error %d)\r\n";
