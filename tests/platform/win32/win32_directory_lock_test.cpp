// An opened, locked directory on Windows: what its path names after a
// rename, the lock between two opens, and the capped read of a file the
// service reads back as input.

#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/directory_lock.h"
#include "platform/files.h"
#include "win32_test_support.h"

namespace {

using win32test::TemporaryDirectoryTest;
using win32test::utf8;

using LockedDirectory = TemporaryDirectoryTest;

TEST_F(LockedDirectory, ThePathNamesItUntilItIsRenamedAndReplaced) {
    const std::string models = utf8(root() / L"models");
    const std::string moved = utf8(root() / L"moved");
    ASSERT_TRUE(CreateDirectoryW((root() / L"models").c_str(), nullptr));
    LockedDirectoryOwner opened;
    ASSERT_TRUE(openDirectoryToLock(models.c_str(), &opened).ok());
    EXPECT_TRUE(pathNamesDirectory(models.c_str(), *opened));
    EXPECT_TRUE(pathNamesDirectory((models + "\\").c_str(), *opened));

    ASSERT_TRUE(MoveFileW((root() / L"models").c_str(), (root() / L"moved").c_str()));
    ASSERT_TRUE(CreateDirectoryW((root() / L"models").c_str(), nullptr));
    EXPECT_FALSE(pathNamesDirectory(models.c_str(), *opened));
    EXPECT_TRUE(pathNamesDirectory(moved.c_str(), *opened));
}

// Two opens of one directory, by two spellings, are one directory and two
// owners: the second cannot lock while the first holds it, and can once it
// is closed.
TEST_F(LockedDirectory, TwoOpensOfOneDirectoryHaveOneOwnerAtATime) {
    const std::string models = utf8(root() / L"Models");
    ASSERT_TRUE(CreateDirectoryW((root() / L"Models").c_str(), nullptr));
    LockedDirectoryOwner first;
    LockedDirectoryOwner second;
    ASSERT_TRUE(openDirectoryToLock(models.c_str(), &first).ok());
    ASSERT_TRUE(openDirectoryToLock(utf8(root() / L"MODELS").c_str(), &second).ok());
    EXPECT_TRUE(isSameDirectory(*first, *second));
    bool held = false;
    ASSERT_TRUE(lockOpenedDirectory(*first, &held).ok());
    EXPECT_TRUE(held);
    ASSERT_TRUE(lockOpenedDirectory(*second, &held).ok());
    EXPECT_FALSE(held);
    first.reset();
    ASSERT_TRUE(lockOpenedDirectory(*second, &held).ok());
    EXPECT_TRUE(held);
    EXPECT_EQ(directoryPath(*second), utf8(root() / L"MODELS"));
}

TEST_F(LockedDirectory, ReadsOnlyARegularFileWithinItsLimit) {
    win32test::writeWholeFile(root() / L"record", "twelve bytes");
    const std::string file = utf8(root() / L"record");
    std::string contents;
    ASSERT_TRUE(readRegularFile(file.c_str(), 12, &contents).ok());
    EXPECT_EQ(contents, "twelve bytes");
    EXPECT_EQ(readRegularFile(file.c_str(), 11, &contents).number, EFBIG);
    EXPECT_FALSE(readRegularFile(utf8(root()).c_str(), 1024, &contents).ok());
    EXPECT_FALSE(readRegularFile(utf8(root() / L"absent").c_str(), 1024, &contents).ok());
}

}  // namespace
