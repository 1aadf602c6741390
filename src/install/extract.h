#pragma once
// Unpacking a zip package into the extraction directory.

// `shownPackage` names the package in the lines (null: `archivePath`).
bool extractArchive(const char* archivePath, const char* extractDir,
                    const char* shownPackage = nullptr);

// How many threads write an archive's files at once: `workers` when above
// 0, else one per hardware thread, at most 16 (0 restores that). Never more
// than the archive has file entries. For tests and speed comparisons.
void setExtractionWorkers(int workers);
