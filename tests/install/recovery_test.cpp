// What the start makes of an installation that a kill interrupted, from the
// record and the files alone. Each case lays out on a real directory the
// state a kill leaves after a given number of placement steps (each step is
// one rename the record names), then runs the recovery and compares the
// whole directory with the old and the new model.

#include "install/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "install/install_record.h"
#include "support/files.h"
#include "support/package_data.h"
#include "support/status_capture.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::sha1Hex;
using testsupport::writeFile;

namespace {

using Model = std::map<std::string, std::string>;  // path -> bytes; "<dir>" marks a directory

const std::string kRoot = ".vornick-staging-0000abcd";

const Model kOld = {
    {"ENG", "<dir>"},
    {"ENG/model.bin", "model, version 1"},
    {"ENG/version.txt", "1.0.0\n"},
    {"readme.txt", "readme 1"},
};

// The new model replaces every old file and adds one in a new directory.
const std::vector<std::pair<std::string, std::string>> kNewFiles = {
    {"ENG/model.bin", "model, version 2, longer"},
    {"ENG/fresh/extra.bin", "a file the old model lacks"},
    {"readme.txt", "readme 2"},
    {"ENG/version.txt", "2.0.0\n"},  // last, as placements order it
};

Model newModel() {
    Model model = {{"ENG", "<dir>"}, {"ENG/fresh", "<dir>"}};
    for (const auto& [path, data] : kNewFiles) model[path] = data;
    return model;
}

Model contentsOf(const std::string& directory) {
    Model model;
    for (const auto& item : fs::recursive_directory_iterator(directory)) {
        std::string name = fs::relative(item.path(), directory).string();
        model[name] = item.is_directory() ? "<dir>" : readFile(item.path().string());
    }
    return model;
}

class Recovery : public testsupport::StatusCapture {
protected:
    void SetUp() override {
        StatusCapture::SetUp();
        resetModel();
    }

    // The old model alone in the extraction directory.
    void resetModel() {
        fs::remove_all(models_);
        fs::create_directories(models_);
        for (const auto& [path, data] : kOld) {
            if (data != "<dir>") writeFile(models_ + "/" + path, data);
        }
    }

    std::string at(const std::string& relative) const { return models_ + "/" + relative; }

    // Stages the new model and writes the record of its placement.
    InstallRecord stageNewModel() {
        InstallRecord record;
        record.phase = RecordPhase::Placing;
        record.roots = {kRoot};
        record.directories = {{true, "ENG/fresh"}};
        for (const auto& [path, data] : kNewFiles) {
            record.files.push_back({0, kOld.count(path) != 0, data.size(), sha1Hex(data), path});
        }
        fs::create_directories(at(kRoot + "/o"));
        for (size_t index = 0; index < record.files.size(); ++index) {
            writeFile(at(stagedPathOf(record, index)), kNewFiles[index].second);
        }
        EXPECT_TRUE(writeRecord(models_ + "/", record).ok());
        return record;
    }

    // The first `count` steps of the placement as the record describes
    // them: the directories made, then per file its old one set aside and
    // the staged one renamed into its place.
    void takeSteps(const InstallRecord& record, size_t count) {
        if (count == 0) return;
        fs::create_directory(at("ENG/fresh"));
        size_t taken = 0;
        for (size_t index = 0; index < record.files.size(); ++index) {
            if (record.files[index].hadOld) {
                if (taken++ == count) return;
                fs::rename(at(record.files[index].path), at(asidePathOf(record, index)));
            }
            if (taken++ == count) return;
            fs::rename(at(stagedPathOf(record, index)), at(record.files[index].path));
        }
    }

    size_t stepCount(const InstallRecord& record) {
        size_t steps = 0;
        for (const RecordedFile& file : record.files) steps += file.hadOld ? 2 : 1;
        return steps;
    }
};

// Finished whenever every file is whole somewhere, staged or placed; undone
// as soon as one is missing or torn. Either way nothing of the service's
// stays, and version.txt always matches the rest of the model.
TEST_F(Recovery, FinishesOrUndoesEveryInterruptedPlacement) {
    enum class Damage { None, LastStagedMissing, LastStagedTorn };
    struct Case {
        std::string what;
        size_t steps;  // SIZE_MAX: every step
        Damage damage;
        bool finished;
    };
    const std::vector<Case> cases = {
        {"no step taken", 0, Damage::None, true},
        {"one old file set aside", 1, Damage::None, true},
        {"half the steps", 4, Damage::None, true},
        {"every step", SIZE_MAX, Damage::None, true},
        {"no step, a staged file missing", 0, Damage::LastStagedMissing, false},
        {"set aside, a staged file missing", 1, Damage::LastStagedMissing, false},
        {"half the steps, a staged file missing", 4, Damage::LastStagedMissing, false},
        {"half the steps, a staged file torn", 4, Damage::LastStagedTorn, false},
    };
    for (const Case& interrupted : cases) {
        SCOPED_TRACE(interrupted.what);
        resetModel();
        InstallRecord record = stageNewModel();
        takeSteps(record, interrupted.steps == SIZE_MAX ? stepCount(record) : interrupted.steps);
        std::string last = at(stagedPathOf(record, record.files.size() - 1));
        if (interrupted.damage == Damage::LastStagedMissing) fs::remove(last);
        if (interrupted.damage == Damage::LastStagedTorn) writeFile(last, "2.0");

        EXPECT_TRUE(recoverInstallations(models_.c_str()));
        EXPECT_EQ(contentsOf(models_), interrupted.finished ? newModel() : kOld);
    }
}

// A placed file that is not the recorded one (another copy took its place)
// cannot be finished from: the old model comes back.
TEST_F(Recovery, PlacedFileThatIsNotTheRecordedOneUndoesThePlacement) {
    InstallRecord record = stageNewModel();
    takeSteps(record, 2);  // model.bin set aside and placed
    writeFile(at("ENG/model.bin"), "someone else's bytes of that length");

    EXPECT_TRUE(recoverInstallations(models_.c_str()));
    EXPECT_EQ(contentsOf(models_), kOld);
}

// An unreadable record tells nothing of where files went. Without a
// set-aside file nothing can be lost by removing it; with one, the staging
// directory holds the only copy of an old file and stays.
TEST_F(Recovery, UnreadableRecordIsRemovedOnlyWhenNothingWasSetAside) {
    InstallRecord record = stageNewModel();
    std::string recordPath = at(kRoot + "/r");
    std::string whole = readFile(recordPath);
    for (const std::string& damaged : {whole.substr(0, whole.size() / 2),
                                       whole.substr(0, whole.size() - 2) + "0\n", std::string()}) {
        SCOPED_TRACE(damaged.size());
        resetModel();
        record = stageNewModel();
        writeFile(recordPath, damaged);

        EXPECT_TRUE(recoverInstallations(models_.c_str()));
        EXPECT_EQ(contentsOf(models_), kOld);
    }

    record = stageNewModel();
    takeSteps(record, 1);
    writeFile(recordPath, whole.substr(0, whole.size() - 10));
    EXPECT_FALSE(recoverInstallations(models_.c_str()));
    EXPECT_EQ(readFile(at(asidePathOf(record, 0))), "model, version 1");
}

// Killed while staging: nothing was placed, and every root the record names
// goes, also one in a directory of the model on another file system.
TEST_F(Recovery, StagingRecordRemovesEveryRootItNames) {
    InstallRecord record;
    record.phase = RecordPhase::Staging;
    record.roots = {kRoot, "ENG/" + kRoot};
    fs::create_directories(at(kRoot + "/n"));
    writeFile(at("ENG/" + kRoot + "/n/ENG/model.bin"), "half");
    ASSERT_TRUE(writeRecord(models_ + "/", record).ok());

    EXPECT_TRUE(recoverInstallations(models_.c_str()));
    EXPECT_EQ(contentsOf(models_), kOld);
}

// A root on a file system that is not there now (a linked directory whose
// target is not mounted) may hold set-aside files: the record waits for a
// start that can reach it.
TEST_F(Recovery, RecordWithAnUnreachableRootWaitsForALaterStart) {
    fs::create_directory_symlink(root_.file("unmounted/FRA"), at("FRA"));
    InstallRecord record;
    record.phase = RecordPhase::Placing;
    record.roots = {kRoot, "FRA/" + kRoot};
    record.files = {{1, true, 3, sha1Hex("new"), "FRA/model.bin"}};
    fs::create_directories(at(kRoot + "/o"));
    ASSERT_TRUE(writeRecord(models_ + "/", record).ok());
    Model before = contentsOf(models_);

    EXPECT_FALSE(recoverInstallations(models_.c_str()));
    EXPECT_EQ(contentsOf(models_), before);
}

// The record is the service's own text: one that names a place outside the
// extraction directory is refused whole, whatever its digest says.
TEST(InstallRecordText, RefusesRecordsThatLeaveTheExtractionDirectory) {
    InstallRecord record;
    record.phase = RecordPhase::Placing;
    record.roots = {kRoot};
    record.files = {{0, true, 1, std::string(40, 'a'), "ENG/a b.bin"}};
    InstallRecord read;
    ASSERT_TRUE(parseRecord(formatRecord(record), &read));
    EXPECT_EQ(read.files[0].path, "ENG/a b.bin");
    EXPECT_EQ(read.files[0].sha1, std::string(40, 'a'));

    for (const char* path : {"../outside", "/etc/passwd", "ENG/../../x", "C:x", "a//b"}) {
        SCOPED_TRACE(path);
        record.files[0].path = path;
        EXPECT_FALSE(parseRecord(formatRecord(record), &read));
    }
    record.files[0].path = "ok";
    for (const char* root : {"../.vornick-staging-0000abcd", ".vornick-staging-x", "ENG"}) {
        SCOPED_TRACE(root);
        record.roots = {root};
        EXPECT_FALSE(parseRecord(formatRecord(record), &read));
    }
}

}  // namespace
