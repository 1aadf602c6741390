// The calls that keep an installation whole across a kill and one service
// instance the owner of its directories, on real directories.

#include "platform/durable_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/directory_lock.h"
#include "support/files.h"
#include "support/package_data.h"

namespace fs = std::filesystem;

namespace {

unsigned modeOf(const std::string& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Whether a process other than this one could take the lock now: asked
// from a child, whose own open of the directory is a second owner.
bool anotherProcessCouldLock(const std::string& directory) {
    pid_t child = fork();
    if (child == 0) {
        bool held = false;
        FileResult asked = lockDirectoryForRun(directory.c_str(), &held);
        _exit(!asked.ok() ? 2 : held ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DirectoryLock, OneOwnerUntilItsProcessEndsAndNoFileAdded) {
    testsupport::TempDir dir;
    const std::string models = dir.file("models");
    fs::create_directories(models);

    // A first owner that ends: the system drops its lock with it.
    EXPECT_TRUE(anotherProcessCouldLock(models));
    EXPECT_TRUE(anotherProcessCouldLock(models));

    bool held = false;
    ASSERT_TRUE(lockDirectoryForRun(models.c_str(), &held).ok());
    EXPECT_TRUE(held);
    EXPECT_FALSE(anotherProcessCouldLock(models));
    EXPECT_TRUE(testsupport::namesIn(dir.path()) == std::set<std::string>{"models"});

    bool missingHeld = true;
    EXPECT_EQ(lockDirectoryForRun(dir.file("missing").c_str(), &missingHeld).error,
              FileError::NotFound);
    EXPECT_FALSE(missingHeld);
}

TEST(MakeOpenDirectory, NewDirectoriesGet0755WhateverTheUmask) {
    testsupport::TempDir dir;
    const std::string existing = dir.file("existing");
    fs::create_directories(existing);
    chmod(existing.c_str(), 0700);
    fs::create_directory_symlink(existing, dir.file("link"));
    mode_t previous = umask(077);

    FileResult made = makeOpenDirectory(dir.file("fresh").c_str());
    FileResult again = makeOpenDirectory(existing.c_str());
    FileResult overLink = makeOpenDirectory(dir.file("link").c_str());
    umask(previous);

    EXPECT_TRUE(made.ok());
    EXPECT_EQ(modeOf(dir.file("fresh")), 0755u);
    EXPECT_EQ(again.error, FileError::Exists);
    EXPECT_EQ(overLink.error, FileError::Exists);
    EXPECT_EQ(modeOf(existing), 0700u);
}

TEST(DurableFiles, SyncAndFileSystemOfNameTheirDirectory) {
    testsupport::TempDir dir;
    fs::create_directories(dir.file("a"));
    EXPECT_TRUE(syncDirectory(dir.file("a").c_str()).ok());
    EXPECT_EQ(syncDirectory(dir.file("missing").c_str()).error, FileError::NotFound);

    uint64_t first = 0, second = 1;
    ASSERT_TRUE(fileSystemOf(dir.path().c_str(), &first).ok());
    ASSERT_TRUE(fileSystemOf(dir.file("a").c_str(), &second).ok());
    EXPECT_EQ(first, second);
    EXPECT_EQ(fileSystemOf(dir.file("missing").c_str(), &first).error, FileError::NotFound);
}

}  // namespace
