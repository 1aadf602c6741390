// The syntax table of the profile reader run against the system's own
// reader (GetPrivateProfileStringA): the service's reader takes the file as
// the system's does, where the table says so.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/profile.h"
#include "profile_cases.h"
#include "win32_test_support.h"

namespace {

using win32test::TemporaryDirectoryTest;

class SystemProfileReader : public TemporaryDirectoryTest {};

// Where Wine's reader departs from the table: it takes a line without '='
// as the key with no value, finds it first and answers the default. The
// service keeps the table's rule (such a line is no key); what Windows
// itself answers there is not measured here.
bool systemReaderDiffers(const profilecases::ProfileCase& c) {
    return std::string(c.behaviour) == "a line without '=' is no key";
}

TEST_F(SystemProfileReader, ReadsTheSyntaxTableAsTheServicesReaderDoes) {
    std::string path = win32test::utf8(root() / "test.cfg");
    for (const profilecases::ProfileCase& c : profilecases::kSyntax) {
        if (systemReaderDiffers(c)) continue;
        win32test::writeWholeFile(root() / "test.cfg", c.content);
        std::vector<char> value(500, '\0');
        GetPrivateProfileStringA(c.section, c.key, "DEFAULT", value.data(), 500, path.c_str());
        std::string system(value.data());
        EXPECT_EQ(system, c.expected) << c.behaviour << " (the system's reader)";
        EXPECT_EQ(readProfileString(c.section, c.key, "DEFAULT", 500, path.c_str()), system)
            << c.behaviour << " (the service's reader against the system's)";
    }
}

}  // namespace
