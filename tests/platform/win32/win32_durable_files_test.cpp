// The directory lock and the calls of a durable installation on Windows:
// one owner per directory whatever the spelling of its path.

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/directory_lock.h"
#include "platform/durable_files.h"
#include "win32_test_support.h"

namespace {

using win32test::TemporaryDirectoryTest;
using win32test::utf8;

using DurableFiles = TemporaryDirectoryTest;

// The lock is a named mutex: a second ask, by this process or another, finds
// it taken, also under another spelling of the same directory.
TEST_F(DurableFiles, DirectoryLockHasOneOwnerWhateverTheSpelling) {
    const std::string models = utf8(root() / L"Models");
    ASSERT_TRUE(CreateDirectoryW((root() / L"Models").c_str(), nullptr));
    std::string otherSpelling = utf8(root() / L"MODELS");
    otherSpelling += "\\";

    bool held = false;
    ASSERT_TRUE(lockDirectoryForRun(models.c_str(), &held).ok());
    EXPECT_TRUE(held);
    bool again = true;
    ASSERT_TRUE(lockDirectoryForRun(otherSpelling.c_str(), &again).ok());
    EXPECT_FALSE(again);

    bool missing = true;
    EXPECT_EQ(lockDirectoryForRun(utf8(root() / L"absent").c_str(), &missing).error,
              FileError::NotFound);
    EXPECT_FALSE(missing);
}

TEST_F(DurableFiles, DirectoriesAreMadeAndNamedByTheirVolume) {
    const std::string made = utf8(root() / L"fresh");
    EXPECT_TRUE(makeOpenDirectory(made.c_str()).ok());
    EXPECT_EQ(makeOpenDirectory(made.c_str()).error, FileError::Exists);
    EXPECT_TRUE(syncDirectory(made.c_str()).ok());

    uint64_t first = 0, second = 1;
    ASSERT_TRUE(fileSystemOf(made.c_str(), &first).ok());
    ASSERT_TRUE(fileSystemOf(utf8(root()).c_str(), &second).ok());
    EXPECT_EQ(first, second);
    EXPECT_EQ(fileSystemOf(utf8(root() / L"absent").c_str(), &first).error, FileError::NotFound);
}

}  // namespace
