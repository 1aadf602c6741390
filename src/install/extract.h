#pragma once
// Unpacking a zip package into the extraction directory.

bool extractArchive(const char* archivePath, const char* extractDir);

// How many threads write an archive's files at once: `workers` when above
// 0, else one per hardware thread, at most 16 (0 restores that). Never more
// than the archive has file entries. For tests and speed comparisons.
void setExtractionWorkers(int workers);
