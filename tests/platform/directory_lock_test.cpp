// An opened, locked directory on real directories: what its path names
// after a rename, the lock between two opens, and the capped read of a
// file the service reads back as input.

#include "platform/directory_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "support/files.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Renamed away and replaced: the path names another directory, and the
// opened one's own path still leads to it, wherever it went.
TEST(LockedDirectory, ItsOwnPathLeadsToItAfterItsPathNamesAnother) {
    testsupport::TempDir dir;
    std::string models = dir.file("models");
    std::string moved = dir.file("moved");
    fs::create_directories(models);
    LockedDirectoryOwner opened;
    ASSERT_TRUE(openDirectoryToLock(models.c_str(), &opened).ok());
    EXPECT_TRUE(pathNamesDirectory(models.c_str(), *opened));

    fs::rename(models, moved);
    fs::create_directories(models);
    EXPECT_FALSE(pathNamesDirectory(models.c_str(), *opened));
    EXPECT_TRUE(pathNamesDirectory(moved.c_str(), *opened));
    writeFile(directoryPath(*opened) + "/written", "through the opened directory");
    EXPECT_EQ(readFile(moved + "/written"), "through the opened directory");
    EXPECT_FALSE(fs::exists(models + "/written"));

    std::error_code ignored;
    fs::remove_all(models, ignored);
    EXPECT_FALSE(pathNamesDirectory(models.c_str(), *opened));
}

// Two opens of one directory are one directory and two owners: the second
// cannot lock while the first holds it, and can once it is closed.
TEST(LockedDirectory, TwoOpensOfOneDirectoryHaveOneOwnerAtATime) {
    testsupport::TempDir dir;
    LockedDirectoryOwner first;
    LockedDirectoryOwner second;
    ASSERT_TRUE(openDirectoryToLock(dir.path().c_str(), &first).ok());
    ASSERT_TRUE(openDirectoryToLock((dir.path() + "/.").c_str(), &second).ok());
    EXPECT_TRUE(isSameDirectory(*first, *second));
    bool held = false;
    ASSERT_TRUE(lockOpenedDirectory(*first, &held).ok());
    EXPECT_TRUE(held);
    ASSERT_TRUE(lockOpenedDirectory(*second, &held).ok());
    EXPECT_FALSE(held);
    first.reset();
    ASSERT_TRUE(lockOpenedDirectory(*second, &held).ok());
    EXPECT_TRUE(held);

    LockedDirectoryOwner missing;
    EXPECT_EQ(openDirectoryToLock(dir.file("absent").c_str(), &missing).error, FileError::NotFound);
}

TEST(ReadRegularFile, TakesOnlyARegularFileWithinItsLimitWithoutWaiting) {
    testsupport::TempDir dir;
    std::string file = dir.file("record");
    writeFile(file, "twelve bytes");
    std::string contents;
    ASSERT_TRUE(readRegularFile(file.c_str(), 12, &contents).ok());
    EXPECT_EQ(contents, "twelve bytes");
    EXPECT_EQ(readRegularFile(file.c_str(), 11, &contents).number, EFBIG);

    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string link = dir.file("link");
    fs::create_symlink(file, link);
    for (const std::string& refused : {fifo, link, dir.path(), dir.file("absent")}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(readRegularFile(refused.c_str(), 1024, &contents).ok());
    }
}

}  // namespace
