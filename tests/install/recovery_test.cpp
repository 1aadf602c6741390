// What the start makes of an installation that a kill interrupted, from the
// record and the files alone. Each case lays out on a real directory the
// state a kill leaves after a given number of placement steps (each step is
// one rename the record names), then runs the recovery and compares the
// whole directory with the old and the new model.

#include "install/recovery.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "install/install_record.h"
#include "install/placement.h"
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
// stays, and version.txt always matches the rest of the model. Every step
// of the placement, with and without a damaged staged file.
TEST_F(Recovery, FinishesOrUndoesEveryInterruptedPlacement) {
    enum class Damage { None, LastStagedMissing, LastStagedTorn };
    const size_t steps = stepCount(stageNewModel());
    ASSERT_EQ(steps, 7u);
    for (Damage damage : {Damage::None, Damage::LastStagedMissing, Damage::LastStagedTorn}) {
        for (size_t taken = 0; taken <= steps; ++taken) {
            SCOPED_TRACE("damage " + std::to_string(static_cast<int>(damage)) + ", " +
                         std::to_string(taken) + " steps taken");
            resetModel();
            InstallRecord record = stageNewModel();
            takeSteps(record, taken);
            // Once the last step is taken, no staged file is left to damage.
            std::string last = at(stagedPathOf(record, record.files.size() - 1));
            bool damaged = damage != Damage::None && taken < steps;
            if (damaged && damage == Damage::LastStagedMissing) fs::remove(last);
            if (damaged && damage == Damage::LastStagedTorn) writeFile(last, "2.0");

            EXPECT_TRUE(recoverInstallations(models_.c_str(), models_.c_str()));
            EXPECT_EQ(contentsOf(models_), damaged ? kOld : newModel());
        }
    }
}

// A placed file that is not the recorded one (a newer file took its place)
// is neither replaced by the old file nor deleted: the record stays, with
// the old file set aside, and says which model is incomplete.
TEST_F(Recovery, RollBackNeverReplacesOrDeletesAFileThatIsNotTheRecordsOwn) {
    InstallRecord record = stageNewModel();
    takeSteps(record, 3);                     // model.bin set aside and placed, extra.bin placed
    fs::remove(at(stagedPathOf(record, 3)));  // nothing to finish from
    writeFile(at("ENG/model.bin"), "a newer model.bin");
    writeFile(at("ENG/fresh/extra.bin"), "a newer extra.bin");

    RecoveryOutcome outcome;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(recoverInstallations(models_.c_str(), models_.c_str(), &outcome));
    std::string journal = testing::internal::GetCapturedStdout();
    EXPECT_NE(journal.find("could not be undone"), std::string::npos) << journal;
    EXPECT_NE(journal.find("the model of ENG is incomplete"), std::string::npos) << journal;
    EXPECT_FALSE(outcome.settled);
    EXPECT_EQ(outcome.models, "ENG");
    EXPECT_EQ(readFile(at("ENG/model.bin")), "a newer model.bin");
    EXPECT_EQ(readFile(at("ENG/fresh/extra.bin")), "a newer extra.bin");
    EXPECT_EQ(readFile(at(asidePathOf(record, 0))), "model, version 1");
    EXPECT_TRUE(fs::exists(at(kRoot + "/r")));

    // Without the newer model.bin the next try puts the old one back; the
    // newer extra.bin, which replaced nothing, is not the record's and stays.
    fs::remove(at("ENG/model.bin"));
    EXPECT_TRUE(recoverInstallations(models_.c_str(), models_.c_str()));
    Model expected = kOld;
    expected["ENG/fresh"] = "<dir>";
    expected["ENG/fresh/extra.bin"] = "a newer extra.bin";
    EXPECT_EQ(contentsOf(models_), expected);
}

// A file that came to a place the record found empty is never replaced by
// the roll-forward: the placement is undone around it instead.
TEST_F(Recovery, RollForwardNeverReplacesAFileThatCameAfterTheRecord) {
    InstallRecord record = stageNewModel();
    takeSteps(record, 2);
    writeFile(at("ENG/fresh/extra.bin"), "the user's own");

    EXPECT_TRUE(recoverInstallations(models_.c_str(), models_.c_str()));
    Model expected = kOld;
    expected["ENG/fresh"] = "<dir>";
    expected["ENG/fresh/extra.bin"] = "the user's own";
    EXPECT_EQ(contentsOf(models_), expected);
}

// Links planted in a kept staging directory: recovery follows none of them,
// keeps the record as damaged, and moves, writes or deletes nothing, inside
// the extraction directory or outside.
TEST_F(Recovery, ALinkInTheStagingDirectoryKeepsTheRecordAndTouchesNothing) {
    struct Case {
        std::string what;
        void (*plant)(const std::string& root, const std::string& outside);
    };
    const std::vector<Case> cases = {
        {"a staged directory is a link to an outside one",
         [](const std::string& root, const std::string& outside) {
             fs::remove_all(root + "/n/ENG");
             fs::create_directory_symlink(outside, root + "/n/ENG");
         }},
        {"a staged file is a link to an outside file",
         [](const std::string& root, const std::string& outside) {
             fs::remove(root + "/n/readme.txt");
             fs::create_symlink(outside + "/model.bin", root + "/n/readme.txt");
         }},
        {"the new files' directory is a link",
         [](const std::string& root, const std::string& outside) {
             fs::remove_all(root + "/n");
             fs::create_directory_symlink(outside, root + "/n");
         }},
        {"a set-aside file is a link to an outside file",
         [](const std::string& root, const std::string& outside) {
             fs::create_symlink(outside + "/model.bin", root + "/o/2");
         }},
    };
    std::string outside = root_.file("outside");
    for (const Case& planted : cases) {
        SCOPED_TRACE(planted.what);
        resetModel();
        fs::remove_all(outside);
        writeFile(outside + "/model.bin", "outside");
        writeFile(outside + "/version.txt", "9.9.9\n");
        InstallRecord record = stageNewModel();
        takeSteps(record, 1);
        planted.plant(at(kRoot), outside);
        Model before = contentsOf(models_);

        RecoveryOutcome outcome;
        EXPECT_FALSE(recoverInstallations(models_.c_str(), models_.c_str(), &outcome));
        EXPECT_FALSE(outcome.settled);
        EXPECT_NE(outcome.why.find("is damaged"), std::string::npos) << outcome.why;
        EXPECT_EQ(contentsOf(models_), before);
        EXPECT_EQ(contentsOf(outside),
                  (Model{{"model.bin", "outside"}, {"version.txt", "9.9.9\n"}}));
    }
}

// A further staging root that is a link (to a directory outside) is not the
// service's: nothing is moved in from it or out to it.
TEST_F(Recovery, AFurtherRootThatIsALinkKeepsTheRecord) {
    std::string outside = root_.file("outside");
    writeFile(outside + "/n/ENG/model.bin", "outside");
    writeFile(outside + "/o/0", "outside old");
    fs::create_directories(at("FRA"));
    fs::create_directory_symlink(outside, at("FRA/" + kRoot));
    InstallRecord record;
    record.phase = RecordPhase::Placing;
    record.roots = {kRoot, "FRA/" + kRoot};
    record.files = {{1, true, 7, sha1Hex("outside"), "FRA/model.bin"}};
    fs::create_directories(at(kRoot + "/o"));
    ASSERT_TRUE(writeRecord(models_ + "/", record).ok());
    Model before = contentsOf(models_);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(recoverInstallations(models_.c_str(), models_.c_str()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(contentsOf(models_), before);
    EXPECT_EQ(readFile(outside + "/n/ENG/model.bin"), "outside");
    EXPECT_EQ(readFile(outside + "/o/0"), "outside old");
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

        EXPECT_TRUE(recoverInstallations(models_.c_str(), models_.c_str()));
        EXPECT_EQ(contentsOf(models_), kOld);
    }

    record = stageNewModel();
    takeSteps(record, 1);
    writeFile(recordPath, whole.substr(0, whole.size() - 10));
    EXPECT_FALSE(recoverInstallations(models_.c_str(), models_.c_str()));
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

    EXPECT_TRUE(recoverInstallations(models_.c_str(), models_.c_str()));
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

    EXPECT_FALSE(recoverInstallations(models_.c_str(), models_.c_str()));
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

    for (const char* path : {"../outside",
                             "/etc/passwd",
                             "ENG/../../x",
                             "C:x",
                             "c:/x",
                             "a//b",
                             "ENG/",
                             "..",
                             "..\\..\\victim.dll",
                             "ENG\\..\\x",
                             "\\\\server\\share\\x",
                             "\\x",
                             "C:\\x",
                             "ENG/./x",
                             ".",
                             "...",
                             ". .",
                             "ENG/.. /x",
                             "ENG/.../x",
                             "ENG/.vornick-staging-0000abcd/x"}) {
        SCOPED_TRACE(path);
        record.files[0].path = path;
        EXPECT_FALSE(parseRecord(formatRecord(record), &read));
    }
    // A backslash inside a name is the name's on Linux, as the extraction
    // wrote it; only what could leave the directory is refused.
    for (const char* path : {"a..b", ".hidden", "ENG/..x", "ENG/x..", "C", "ENG\\model.bin"}) {
        SCOPED_TRACE(path);
        record.files[0].path = path;
        EXPECT_TRUE(parseRecord(formatRecord(record), &read));
    }
    record.files[0].path = "ok";
    for (const char* root : {"../.vornick-staging-0000abcd", ".vornick-staging-x", "ENG",
                             "ENG\\.vornick-staging-0000abcd", "/tmp/.vornick-staging-0000abcd"}) {
        SCOPED_TRACE(root);
        record.roots = {root};
        EXPECT_FALSE(parseRecord(formatRecord(record), &read));
    }
}

}  // namespace

namespace {

class RecordFile : public Recovery {};

// The record is read only as a regular file of at most kRecordLimit bytes:
// a pipe is not waited on, a link not followed, a huge file not read. Each
// such record cannot be read, and stays while files are set aside.
TEST_F(RecordFile, OnlyARegularFileWithinTheLimitIsRead) {
    struct Case {
        std::string what;
        void (*make)(const std::string& path, const std::string& whole);
    };
    const std::vector<Case> cases = {
        {"a pipe", [](const std::string& path,
                      const std::string&) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"a link to the whole record",
         [](const std::string& path, const std::string& whole) {
             writeFile(path + ".elsewhere", whole);
             fs::create_symlink(path + ".elsewhere", path);
         }},
        {"a link to a device", [](const std::string& path,
                                  const std::string&) { fs::create_symlink("/dev/zero", path); }},
        {"a file over the limit",
         [](const std::string& path, const std::string& whole) {
             writeFile(path, whole);
             fs::resize_file(path, kRecordLimit + 1);
         }},
    };
    for (const Case& planted : cases) {
        SCOPED_TRACE(planted.what);
        resetModel();
        InstallRecord record = stageNewModel();
        takeSteps(record, 1);
        std::string recordPath = at(kRoot + "/r");
        std::string whole = readFile(recordPath);
        fs::remove(recordPath);
        planted.make(recordPath, whole);

        RecoveryOutcome outcome;
        EXPECT_FALSE(recoverInstallations(models_.c_str(), models_.c_str(), &outcome));
        EXPECT_NE(outcome.why.find("cannot be read"), std::string::npos) << outcome.why;
        EXPECT_EQ(readFile(at(asidePathOf(record, 0))), "model, version 1");
        fs::remove_all(at(kRoot));
        fs::remove(recordPath + ".elsewhere");
    }
}

}  // namespace
