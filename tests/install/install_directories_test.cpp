// Instances against one another over the download and extraction
// directories. The other instance is a real process holding the real lock
// on the directories it was given; this process plays the instance under
// test, and lets go of what it took after each test.

#include "install/install_directories.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "install/extract.h"
#include "install/install.h"
#include "install/install_record.h"
#include "platform/directory_lock.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/package_data.h"
#include "support/status_capture.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;
using testsupport::namesIn;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Another process that takes the lock on each of `directories` and holds
// them until it is ended. `held` says for each whether it got it.
class OtherInstance {
public:
    explicit OtherInstance(const std::vector<std::string>& directories) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            std::string marks;
            for (const std::string& directory : directories) {
                bool held = false;
                lockDirectoryForRun(directory.c_str(), &held);
                marks += held ? 'y' : 'n';
            }
            if (write(ready[1], marks.data(), marks.size()) != static_cast<ssize_t>(marks.size())) {
                _exit(1);
            }
            pause();
            _exit(0);
        }
        close(ready[1]);
        held_.assign(directories.size(), 'x');
        ssize_t got = read(ready[0], held_.data(), held_.size());
        close(ready[0]);
        if (got != static_cast<ssize_t>(held_.size())) held_ = "read failed";
    }
    ~OtherInstance() { end(); }
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // "y" or "n" per directory, in order.
    const std::string& held() const { return held_; }

private:
    pid_t pid_ = -1;
    std::string held_;
};

class InstanceDirectories : public testsupport::StatusCapture {
protected:
    void SetUp() override {
        StatusCapture::SetUp();
        releaseInstallDirectories();
        route_.body = "a package";
        http_.route("/pkg.bin", route_);
        url_ = http_.url("/pkg.bin");
        sha1_ = testsupport::sha1Hex(route_.body);
    }
    void TearDown() override {
        releaseInstallDirectories();
        StatusCapture::TearDown();
    }

    // Installs the uncompressed package into `models`; the journal's lines
    // go to `*journal`.
    bool install(const std::string& models, std::string* journal = nullptr) {
        clearLines();
        stream_.journalNote.clear();
        PackageRequest request{url_.c_str(),       "none",        sha1_.c_str(), nullptr,
                               downloads_.c_str(), models.c_str()};
        testing::internal::CaptureStdout();
        bool ok = installRequestedPackage(request, stream_);
        std::string printed = testing::internal::GetCapturedStdout();
        if (journal != nullptr) *journal = printed;
        return ok;
    }

    std::string busyLine(const std::string& models) const {
        return "ERROR 1.9: Couldn't use extraction directory " + models + " (error " +
               std::to_string(EBUSY) + ")\r\n";
    }

    testsupport::HttpServer http_;
    testsupport::HttpRoute route_;
    std::string url_;
    std::string sha1_;
};

// What a live other instance has in progress, and what the leftover sweeps
// would otherwise take.
void plantWorkInProgress(const std::string& models, const std::string& downloads) {
    writeFile(models + "/.vornick-staging-0123abcd/n/ENG/model.bin", "staged");
    writeFile(models + "/.vornick-move-0123abcd", "copying");
    writeFile(downloads + "/.vornick-download-0123abcd", "transferring");
}

TEST_F(InstanceDirectories, ASecondInstanceTouchesNothingAndRefusesEveryDownload) {
    OtherInstance first({models_, downloads_});
    ASSERT_EQ(first.held(), "yy");
    plantWorkInProgress(models_, downloads_);
    const std::set<std::string> models = namesIn(models_);
    const std::set<std::string> downloads = namesIn(downloads_);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(takeInstallDirectories(downloads_.c_str(), models_.c_str()));
    std::string journal = testing::internal::GetCapturedStdout();
    EXPECT_NE(journal.find("extraction directory " + models_ +
                           " is in use by another instance: this one installs nothing\n"),
              std::string::npos)
        << journal;
    EXPECT_EQ(namesIn(models_), models);
    EXPECT_EQ(namesIn(downloads_), downloads);

    EXPECT_FALSE(install(models_));
    EXPECT_EQ(lines(), busyLine(models_));
    EXPECT_TRUE(http_.requestLines().empty()) << "the second instance fetched the package";
    EXPECT_EQ(namesIn(models_), models);
    EXPECT_EQ(namesIn(downloads_), downloads);
}

// Its own extraction directory, the other's download directory: the other's
// partial transfer is neither swept at the start nor at a download.
TEST_F(InstanceDirectories, ASharedDownloadDirectoryIsNotSweptAndRefusesTheDownload) {
    OtherInstance first({downloads_});
    ASSERT_EQ(first.held(), "y");
    std::string mine = root_.file("mine");
    fs::create_directories(mine);
    writeFile(downloads_ + "/.vornick-download-0123abcd", "transferring");

    testing::internal::CaptureStdout();
    EXPECT_FALSE(takeInstallDirectories(downloads_.c_str(), mine.c_str()));
    std::string journal = testing::internal::GetCapturedStdout();
    EXPECT_EQ(journal, "download directory " + downloads_ +
                           " is in use by another instance: this one sweeps nothing there\n");
    EXPECT_EQ(readFile(downloads_ + "/.vornick-download-0123abcd"), "transferring");

    EXPECT_FALSE(install(mine));
    EXPECT_EQ(lines(), busyLine(mine));
    EXPECT_NE(stream_.journalNote.find("download directory"), std::string::npos);
    EXPECT_TRUE(http_.requestLines().empty());
    EXPECT_EQ(readFile(downloads_ + "/.vornick-download-0123abcd"), "transferring");
}

// Not there at the start: the lock is taken by the first installation that
// uses the directory, and from then on it is this instance's, so that an
// instance started later finds it taken.
TEST_F(InstanceDirectories, ADirectoryMissingAtTheStartIsTakenByTheFirstInstallation) {
    std::string later = root_.file("later");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(takeInstallDirectories(downloads_.c_str(), later.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    fs::create_directories(later);

    ASSERT_TRUE(install(later)) << lines();
    EXPECT_EQ(readFile(later + "/pkg.bin"), "a package");
    OtherInstance second({later, downloads_});
    EXPECT_EQ(second.held(), "nn") << "a second instance took what this one uses";
}

// Taken at the start, then replaced (renamed away, a new directory made at
// the path): the next installation takes and uses what the path names now,
// and lets go of the one it no longer uses.
TEST_F(InstanceDirectories, ADirectoryReplacedAfterItWasTakenIsTakenAnewWhereThePathLeads) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(takeInstallDirectories(downloads_.c_str(), models_.c_str()));
    testing::internal::GetCapturedStdout();
    std::string moved = root_.file("models.moved");
    fs::rename(models_, moved);
    fs::create_directories(models_);

    ASSERT_TRUE(install(models_)) << lines();
    EXPECT_EQ(readFile(models_ + "/pkg.bin"), "a package");
    EXPECT_FALSE(fs::exists(moved + "/pkg.bin"));
    OtherInstance other({moved, models_});
    EXPECT_EQ(other.held(), "yn");
}

// Held by another instance at this one's start; once that one has ended,
// the next installation here takes the directory, settles the record the
// other left (here: a staging that never got to the placement) and sweeps
// what it left under the service's names, then installs.
TEST_F(InstanceDirectories, ADirectoryFreedByTheOtherInstanceIsSettledBeforeTheInstallation) {
    OtherInstance first({models_, downloads_});
    ASSERT_EQ(first.held(), "yy");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(takeInstallDirectories(downloads_.c_str(), models_.c_str()));
    testing::internal::GetCapturedStdout();
    plantWorkInProgress(models_, downloads_);
    InstallRecord record;
    record.roots = {".vornick-staging-0123abcd"};
    ASSERT_TRUE(writeRecord(models_ + "/", record).ok());
    EXPECT_FALSE(install(models_));
    first.end();

    ASSERT_TRUE(install(models_)) << lines();
    EXPECT_EQ(namesIn(models_), std::set<std::string>{"pkg.bin"});
    EXPECT_EQ(namesIn(downloads_), std::set<std::string>{});
}

// A kept record across a file system that is not mounted: no installation
// goes into the directory before it is settled (it would be rolled back by
// a later recovery), the refusal says which record and which directory,
// and once the file system is back the next installation settles it first.
TEST_F(InstanceDirectories, AKeptRecordIsSettledBeforeAnInstallationOrRefusesIt) {
    const std::string root = ".vornick-staging-0000abcd";
    std::string mounted = root_.file("mounted");
    fs::create_directory_symlink(mounted, models_ + "/FRA");
    InstallRecord record;
    record.phase = RecordPhase::Placing;
    record.roots = {root, "FRA/" + root};
    record.files = {{1, true, 3, testsupport::sha1Hex("new"), "FRA/model.bin"}};
    fs::create_directories(models_ + "/" + root + "/o");
    ASSERT_TRUE(writeRecord(models_ + "/", record).ok());

    std::string journal;
    EXPECT_FALSE(install(models_, &journal));
    EXPECT_EQ(lines(), "ERROR 1.9: Couldn't use extraction directory " + models_ + " (error " +
                           std::to_string(ENOENT) + ")\r\n");
    EXPECT_NE(
        stream_.journalNote.find(root + "/r: staging directory FRA/" + root + " cannot be reached"),
        std::string::npos)
        << stream_.journalNote;
    EXPECT_NE(stream_.journalNote.find("the model of FRA is incomplete"), std::string::npos)
        << stream_.journalNote;
    EXPECT_TRUE(http_.requestLines().empty()) << "fetched for a directory it cannot install into";

    // Mounted again, as the placement left it: the new file placed, the old
    // one set aside. The record is finished, then the package installed.
    writeFile(mounted + "/model.bin", "new");
    writeFile(mounted + "/" + root + "/o/0", "old");
    fs::create_directories(mounted + "/" + root + "/n");
    ASSERT_TRUE(install(models_, &journal)) << lines();
    EXPECT_NE(journal.find("finished after an interruption"), std::string::npos) << journal;
    EXPECT_EQ(readFile(mounted + "/model.bin"), "new");
    EXPECT_EQ(readFile(models_ + "/pkg.bin"), "a package");
    EXPECT_FALSE(fs::exists(models_ + "/" + root));
    EXPECT_FALSE(fs::exists(mounted + "/" + root));
}

// A placement whose undo cannot finish (a newer file stands where the old
// one would go back) keeps its record: every installation is refused with
// one line, and the journal says which model is incomplete.
TEST_F(InstanceDirectories, AnUndoThatCannotFinishRefusesTheInstallationAndNamesTheModel) {
    const std::string root = ".vornick-staging-0000abcd";
    InstallRecord record;
    record.phase = RecordPhase::Placing;
    record.roots = {root};
    record.files = {{0, true, 3, testsupport::sha1Hex("new"), "ENG/model.bin"},
                    {0, true, 6, testsupport::sha1Hex("2.0.0\n"), "ENG/version.txt"}};
    writeFile(models_ + "/ENG/version.txt", "1.0.0\n");
    writeFile(models_ + "/ENG/model.bin", "newer than both");
    writeFile(models_ + "/" + root + "/o/0", "old");
    fs::create_directories(models_ + "/" + root + "/n");
    ASSERT_TRUE(writeRecord(models_ + "/", record).ok());

    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(install(models_));
        EXPECT_EQ(lines(), "ERROR 1.9: Couldn't use extraction directory " + models_ + " (error " +
                               std::to_string(EEXIST) + ")\r\n");
        EXPECT_NE(stream_.journalNote.find("could not be undone"), std::string::npos)
            << stream_.journalNote;
        EXPECT_NE(stream_.journalNote.find("the model of ENG is incomplete"), std::string::npos)
            << stream_.journalNote;
    }
    EXPECT_EQ(readFile(models_ + "/ENG/model.bin"), "newer than both");
    EXPECT_EQ(readFile(models_ + "/" + root + "/o/0"), "old");
    EXPECT_TRUE(http_.requestLines().empty());
}

// Renamed away and replaced by a new directory while the files are staged:
// the placement does not begin, nothing is written into the new directory,
// and what was staged is removed from the directory that was locked.
TEST_F(InstanceDirectories, ADirectoryReplacedDuringTheInstallationIsNotActedOn) {
    writeFile(models_ + "/ENG/model.bin", "old");
    std::vector<testsupport::ZipEntry> entries;
    for (int index = 0; index < 400; ++index) {
        entries.push_back({.name = "ENG/part" + std::to_string(index) + ".bin",
                           .data = std::string(4096, static_cast<char>('a' + index % 26))});
    }
    writeFile(downloads_ + "/package.zip", testsupport::buildZip(entries));
    fs::current_path(downloads_);
    setExtractionWorkers(1);
    std::string moved = root_.file("models.moved");

    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, models_.c_str(), IN_CREATE), 0);
    std::thread replacer([&] {
        char events[4096];
        if (read(watch, events, sizeof events) > 0) {
            fs::rename(models_, moved);
            fs::create_directories(models_);
        }
    });
    bool extracted = extractArchive("package.zip", models_.c_str());
    close(watch);
    replacer.join();
    setExtractionWorkers(0);

    EXPECT_FALSE(extracted);
    EXPECT_EQ(lines(), "ERROR 1.9: Couldn't use extraction directory " + models_ + " (error " +
                           std::to_string(ENOENT) + ")\r\n");
    EXPECT_EQ(namesIn(models_), std::set<std::string>{});
    EXPECT_EQ(namesIn(moved), (std::set<std::string>{"ENG", "ENG/model.bin"}));
    EXPECT_EQ(readFile(moved + "/ENG/model.bin"), "old");
}

// One directory for the downloads and the models: the start sweeps what
// each of the two left in it.
TEST_F(InstanceDirectories, OneDirectoryForBothIsSweptOfWhatEachLeft) {
    plantWorkInProgress(models_, models_);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(takeInstallDirectories(models_.c_str(), models_.c_str()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(namesIn(models_), std::set<std::string>{});
}

}  // namespace
