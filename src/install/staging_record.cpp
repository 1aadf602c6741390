#include "install/staging_record.h"

#include <map>
#include <set>
#include <string>

namespace {

// Adds every parent of `path` ("a" and "a/b" for "a/b/c") to `directories`;
// `required` marks those a file needs.
void addParents(const std::string& path, bool required, std::map<std::string, bool>* directories) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        bool& needed = (*directories)[path.substr(0, slash)];
        needed = needed || required;
    }
}

bool isVersionFile(const std::string& path) {
    size_t slash = path.find('/');
    return slash != std::string::npos && path.find('/', slash + 1) == std::string::npos &&
           path.substr(slash + 1) == "version.txt";
}

}  // namespace

InstallRecord stagingRecord(const StagingArea& area) {
    InstallRecord record;
    record.phase = RecordPhase::Staging;
    record.roots = area.roots;
    return record;
}

InstallRecord placementRecord(const StagingArea& area, const StagedModel& model,
                              const FileSystemPlan& plan,
                              const std::vector<StagedContent>& contents) {
    InstallRecord record;
    record.phase = RecordPhase::Placing;
    record.roots = area.roots;

    // Sorted, a parent comes before its children.
    std::map<std::string, bool> directories;
    std::set<std::string> files(model.files.begin(), model.files.end());
    for (const std::string& path : model.files) addParents(path, true, &directories);
    for (const std::string& path : model.directories) {
        // A file of the same name wins, as it always did.
        if (files.count(path) != 0) continue;
        addParents(path, false, &directories);
        directories.emplace(path, false);
    }
    for (const auto& [path, required] : directories) {
        if (!isDirectoryPath(area.base + path)) record.directories.push_back({required, path});
    }

    for (int versionsPass = 0; versionsPass < 2; ++versionsPass) {
        for (size_t index = 0; index < model.files.size(); ++index) {
            const std::string& path = model.files[index];
            if (isVersionFile(path) != (versionsPass == 1)) continue;
            record.files.push_back({plan.ofFile[index], !isMissingPath(area.base + path),
                                    contents[index].size, contents[index].sha1, path});
        }
    }
    return record;
}
