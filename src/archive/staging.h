#pragma once
// Staged installation: an archive's files are first written into staging
// directories, one on each file system that the model's files land on, and
// moved into place by renames only once every one of them was written whole
// and the installation's record (install_record.h) says where each goes. A
// failure at any point leaves the extraction directory as it was.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

// True for a name of the exact form the service gives a staging directory:
// ".vornick-staging-" and eight lower-case hexadecimal digits.
bool isStagingName(std::string_view name);
// True for a name of the exact form of a move's partial copy in the
// extraction directory: ".vornick-move-" and eight lower-case hexadecimal digits.
bool isMoveName(std::string_view name);
// A name that could be made to alias one of the service's own on a file
// system that ignores letter case. No archive entry may use one.
bool isReservedName(std::string_view component);

// A new move copy's name, of the form isMoveName recognises.
std::string freshMoveName();

// What an archive installs. Paths are relative to the extraction directory,
// with no empty or "." components and no trailing '/'.
struct StagedModel {
    std::vector<std::string> files;        // each once, in archive order
    std::vector<std::string> directories;  // from directory entries
};

// Where the model's files land: one existing directory on each file system
// (the extraction directory itself first), and for each file the one its
// final directory lies on. A directory of the model that is a symbolic link
// to another file system thus gets a staging root of its own.
struct FileSystemPlan {
    std::vector<std::string> directories;  // "." first
    std::vector<size_t> ofFile;            // per StagedModel file
};
FileResult planFileSystems(const StagedModel& model, FileSystemPlan* plan);

// The staging directories of one installation, by names relative to the
// extraction directory, which is the working directory while they exist.
// Each root holds kNewFilesDirectory (the new files, under their paths) and
// kSetAsideDirectory (the files they replace, during the placement).
// One letter each: every staged path is as long as the model's own path
// plus the root's name and these, and a model's paths may come close to the
// system's limit. A model's own names never meet them: they lie one level
// below the root, where only these two are made.
inline constexpr const char* kNewFilesDirectory = "n";
inline constexpr const char* kSetAsideDirectory = "o";

struct StagingArea {
    std::vector<std::string> roots;  // one per FileSystemPlan directory, the main one first
};

// Makes the main staging root in the working directory (flushed into it)
// and names the further ones, which are made by createFurtherRoots once the
// record that names them is on the disk.
FileResult createStagingArea(const FileSystemPlan& plan, StagingArea* area);
FileResult createFurtherRoots(const StagingArea& area);

// Creates the staged file for `path` in staging root `root` (binary
// writing, truncating a file of the same name staged before), making its
// directories inside the staging root as needed. Null when it cannot be
// created. Safe from several threads at once for different paths: a
// directory that another thread made in the meantime is used as it is.
FILE* createStagedFile(const StagingArea& area, size_t root, const std::string& path);
// Removes the staged file for `path`, giving its room back.
FileResult removeStagedFile(const StagingArea& area, size_t root, const std::string& path);
// Puts on the disk the entries of every staging directory that holds a
// staged file, so that the record never names a file a power cut can lose.
void syncStagedDirectories(const StagingArea& area, const StagedModel& model,
                           const FileSystemPlan& plan);

// The index of the first file that cannot take its place because a
// directory holds its name or something other than a directory holds the
// name of one of its parents; -1 when every file can.
int findBlockedFile(const StagedModel& model);

// The bytes and digest of one staged file.
struct StagedContent {
    uint64_t size = 0;
    std::string sha1;
};
