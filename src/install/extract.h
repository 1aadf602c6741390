#pragma once
// Unpacking a zip package into the extraction directory.

bool extractArchive(const char* archivePath, const char* extractDir);
