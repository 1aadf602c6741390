// The installation layout (cmake --install into a DESTDIR), the systemd unit
// (systemd-analyze verify) and the Debian package (cpack, dpkg-deb, and its
// maintainer scripts run in a private mount namespace).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace fs = std::filesystem;
using testsupport::readFile;

namespace {

const std::string kBuildDir = VORNICK_BUILD_DIR;
const std::string kSourceDir = VORNICK_SOURCE_DIR;
const std::string kUnitPath = "/lib/systemd/system/vornick-controller.service";

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error together
};

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// True when the Depends field `depends` names `package`, with or without a
// version.
bool dependsOn(const std::string& depends, const std::string& package) {
    std::istringstream items(depends);
    for (std::string item; std::getline(items, item, ',');) {
        std::istringstream words(item);
        std::string name;
        words >> name;
        if (name == package) return true;
    }
    return false;
}

bool haveProgram(const std::string& name) {
    return runCommand("command -v " + name).status == 0;
}

std::string modeOf(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", info.st_mode & 07777);
    return text;
}

// Every path below `root`, as "/relative" with its mode.
std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        tree["/" + fs::relative(item.path(), root).string()] = modeOf(item.path().string());
    }
    return tree;
}

// The layout that the installation must produce, with modes; parent
// directories that only lead there are left out.
const std::map<std::string, std::string>& expectedFiles() {
    static const std::map<std::string, std::string> files = {
        {"/opt/VornickServices/vornick-controller.bin", "0755"},
        {"/opt/VornickServices/VornickServices.cfg", "0644"},
        {"/usr/bin/vornickctl", "0755"},
        {kUnitPath, "0644"},
        {"/usr/share/doc/vornick-controller/README.md", "0644"},
        {"/var/opt/VornickServices", "0755"},
        {"/var/opt/VornickServices/config", "0755"},
    };
    return files;
}

bool isLeadingDirectory(const std::string& path) {
    for (const auto& [file, mode] : expectedFiles()) {
        if (file.compare(0, path.size() + 1, path + "/") == 0) return true;
    }
    return false;
}

class InstallLayout : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        destdir_ = new testsupport::TempDir();
        install_ = new CommandResult(
            runCommand("DESTDIR=" + destdir_->path() + " cmake --install " + kBuildDir));
    }
    static void TearDownTestSuite() {
        delete install_;
        delete destdir_;
    }
    void SetUp() override {
        ASSERT_EQ(install_->status, 0) << "cmake --install: " << install_->output;
    }

    static std::string staged(const std::string& path) { return destdir_->path() + path; }

    static testsupport::TempDir* destdir_;
    static CommandResult* install_;
};

testsupport::TempDir* InstallLayout::destdir_ = nullptr;
CommandResult* InstallLayout::install_ = nullptr;

TEST_F(InstallLayout, PutsEachFileInItsPlaceWithItsModeAndNothingElse) {
    std::map<std::string, std::string> tree = treeOf(destdir_->path());
    for (const auto& [path, mode] : expectedFiles()) {
        EXPECT_EQ(tree.count(path) ? tree[path] : "missing", mode) << path;
    }
    for (const auto& [path, mode] : tree) {
        EXPECT_TRUE(expectedFiles().count(path) || isLeadingDirectory(path))
            << "unexpected " << path;
    }
    EXPECT_EQ(readFile(staged(kUnitPath)),
              readFile(kSourceDir + "/packaging/vornick-controller.service"));
    EXPECT_EQ(runCommand(staged("/usr/bin/vornickctl") + " --help").status, 0);
}

TEST_F(InstallLayout, AReinstallKeepsTheAdministratorsConfiguration) {
    const std::string config = staged("/opt/VornickServices/VornickServices.cfg");
    EXPECT_EQ(readFile(config), readFile(kSourceDir + "/packaging/VornickServices.cfg"));
    testsupport::writeFile(config, "[Process1]\nCommandLine=/usr/bin/engine\n");
    CommandResult again =
        runCommand("DESTDIR=" + destdir_->path() + " cmake --install " + kBuildDir);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(readFile(config), "[Process1]\nCommandLine=/usr/bin/engine\n");
    testsupport::writeFile(config, readFile(kSourceDir + "/packaging/VornickServices.cfg"));
}

TEST_F(InstallLayout, TheExampleConfigurationSetsEveryKeyToItsDefault) {
    std::map<std::string, std::string> settings;
    std::istringstream lines(readFile(staged("/opt/VornickServices/VornickServices.cfg")));
    std::string section;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        size_t equals = line.find('=');
        ASSERT_NE(equals, std::string::npos) << "not a key line: " << line;
        ASSERT_EQ(settings.count(section + "." + line.substr(0, equals)), 0u)
            << "repeated: " << line;
        settings[section + "." + line.substr(0, equals)] = line.substr(equals + 1);
    }
    const std::map<std::string, std::string> defaults = {
        {"Settings.ServiceName", "VornickController"},
        {"Process0.CommandLine", ""},
        {"Process0.WorkingDir", ""},
        {"Process1.CommandLine", ""},
        {"Process1.WorkingDir", ""},
        {"Controller.speechEngineVersionFilePath", "/opt/VornickServices/version.txt"},
        {"Downloader.speechModelDownloadPath", "/var/opt/VornickServices/"},
        {"Downloader.speechModelExtractPath", "/var/opt/VornickServices/config/"},
    };
    EXPECT_EQ(settings, defaults);
}

TEST_F(InstallLayout, TheUnitPassesSystemdAnalyzeVerify) {
    if (!haveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    // verify insists that ExecStart= names an existing program: check a copy
    // that starts the staged one.
    std::string unit = readFile(staged(kUnitPath));
    const std::string start = "ExecStart=/opt/VornickServices/vornick-controller.bin\n";
    size_t at = unit.find(start);
    ASSERT_NE(at, std::string::npos) << unit;
    unit.replace(at, start.size(),
                 "ExecStart=" + staged("/opt/VornickServices/vornick-controller.bin\n"));
    testsupport::TempDir units;
    testsupport::writeFile(units.file("vornick-controller.service"), unit);

    CommandResult verify =
        runCommand("systemd-analyze verify " + units.file("vornick-controller.service"));
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(verify.output, "") << "systemd-analyze complains";
}

TEST_F(InstallLayout, TheUnitIsANotifyServiceThatReloadsWithSighupAndRestartsAfterACrash) {
    std::set<std::string> lines;
    std::istringstream unit(readFile(staged(kUnitPath)));
    for (std::string line; std::getline(unit, line);) lines.insert(line);
    for (const char* line :
         {"Type=notify", "ExecStart=/opt/VornickServices/vornick-controller.bin",
          "ExecReload=/bin/kill -HUP $MAINPID", "Restart=on-failure", "NoNewPrivileges=yes",
          "PrivateTmp=yes", "ReadWritePaths=/var/opt/VornickServices",
          "WantedBy=multi-user.target"}) {
        EXPECT_EQ(lines.count(line), 1u) << "missing: " << line;
    }
}

class DebianPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        output_ = new testsupport::TempDir();
        if (!haveProgram("cpack") || !haveProgram("dpkg-deb")) return;
        build_ = new CommandResult(runCommand("cpack -G DEB --config " + kBuildDir +
                                              "/CPackConfig.cmake -B " + output_->path()));
        for (const auto& item : fs::directory_iterator(output_->path())) {
            if (item.path().extension() == ".deb") deb_ = item.path().string();
        }
    }
    static void TearDownTestSuite() {
        delete build_;
        delete output_;
        build_ = nullptr;
    }
    void SetUp() override {
        if (!haveProgram("cpack") || !haveProgram("dpkg-deb"))
            GTEST_SKIP() << "cpack or dpkg-deb missing";
        ASSERT_EQ(build_->status, 0) << build_->output;
        ASSERT_FALSE(deb_.empty()) << "cpack made no .deb: " << build_->output;
    }

    static std::string field(const std::string& name) {
        CommandResult result = runCommand("dpkg-deb -f " + deb_ + " " + name);
        return result.status == 0 ? result.output : "<no " + name + ">";
    }

    static testsupport::TempDir* output_;
    static CommandResult* build_;
    static std::string deb_;
};

testsupport::TempDir* DebianPackage::output_ = nullptr;
CommandResult* DebianPackage::build_ = nullptr;
std::string DebianPackage::deb_;

TEST_F(DebianPackage, HoldsTheInstallLayoutOwnedByRoot) {
    CommandResult contents = runCommand("dpkg-deb -c " + deb_);
    ASSERT_EQ(contents.status, 0) << contents.output;
    // "-rwxr-xr-x root/root  4820600 2026-12-22 03:40 ./opt/..."
    std::map<std::string, std::string> entries;
    std::istringstream lines(contents.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string mode, owner, size, date, time, path;
        words >> mode >> owner >> size >> date >> time >> path;
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        entries[path.substr(1)] = mode + " " + owner;
    }
    const std::map<std::string, std::string> modes = {{"0755", "rwxr-xr-x"}, {"0644", "rw-r--r--"}};
    for (const auto& [path, mode] : expectedFiles()) {
        bool directory = path.rfind("/var/", 0) == 0;
        std::string expected = (directory ? "d" : "-") + modes.at(mode) + " root/root";
        EXPECT_EQ(entries.count(path) ? entries[path] : "missing", expected) << path;
    }
    for (const auto& [path, mode] : entries) {
        if (path.empty()) continue;
        EXPECT_TRUE(expectedFiles().count(path) || isLeadingDirectory(path))
            << "unexpected " << path;
    }
}

TEST_F(DebianPackage, NamesItselfAndDependsOnTheRuntimeLibraries) {
    EXPECT_EQ(field("Package"), "vornick-controller\n");
    EXPECT_EQ(field("Architecture"), "amd64\n");
    EXPECT_NE(field("Version"), "\n");
    std::string depends = field("Depends");
    for (const char* library : {"libc6", "libcurl4", "libzip4", "libsystemd0", "libstdc++6"}) {
        EXPECT_TRUE(dependsOn(depends, library)) << library << " missing from Depends: " << depends;
    }

    CommandResult info = runCommand("dpkg-deb -I " + deb_);
    ASSERT_EQ(info.status, 0) << info.output;
    for (const char* member : {"postinst", "prerm", "postrm", "conffiles"}) {
        EXPECT_NE(info.output.find(std::string(" ") + member + " "), std::string::npos)
            << member << ": " << info.output;
    }
    EXPECT_EQ(runCommand("dpkg-deb -I " + deb_ + " conffiles").output,
              "/opt/VornickServices/VornickServices.cfg\n");
}

// Runs the package's own maintainer scripts as dpkg would, in a mount
// namespace where /var/opt, /run and /etc/systemd/system are empty scratch
// file systems and systemctl is a stand-in that logs its arguments; the
// real system is never touched.
TEST_F(DebianPackage, MaintainerScriptsCreateTheDirectoriesAndEnableNothing) {
    if (runCommand("unshare -rm true").status != 0)
        GTEST_SKIP() << "no private mount namespace here";
    testsupport::TempDir work;
    CommandResult extract = runCommand("dpkg-deb -e " + deb_ + " " + work.file("control"));
    ASSERT_EQ(extract.status, 0) << extract.output;
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        EXPECT_EQ(modeOf(work.file(std::string("control/") + script)), "0755") << script;
    }
    testsupport::writeFile(work.file("bin/systemctl"),
                           "#!/bin/sh\necho \"$*\" >> " + work.file("systemctl.log") + "\n");
    fs::permissions(work.file("bin/systemctl"), fs::perms::owner_all);

    const std::string scripts = work.file("control");
    const std::string state = work.file("state.log");
    const std::string session =
        "set -e\n"
        "mount -t tmpfs none /var/opt\n"
        "mount -t tmpfs none /run\n"
        "mkdir -p /run/systemd/system /etc/systemd/system\n"
        "mount -t tmpfs none /etc/systemd/system\n"
        "mkdir /etc/systemd/system/multi-user.target.wants\n"
        "ln -s " +
        kUnitPath +
        " /etc/systemd/system/multi-user.target.wants/\n"
        "export PATH=" +
        work.file("bin") +
        ":$PATH\n"
        "step() { echo \"$*\" >> " +
        work.file("systemctl.log") + "; sh " + scripts +
        "/\"$@\"; }\n"
        "step postinst configure\n"
        "stat -c '%a %n' /var/opt/VornickServices /var/opt/VornickServices/config >> " +
        state +
        "\n"
        "step postinst configure 0.9.0\n"
        "step prerm remove\n"
        "step postrm remove\n"
        "touch /var/opt/VornickServices/config/model.bin\n"
        "step postrm purge\n"
        "ls /var/opt/VornickServices/config >> " +
        state +
        "\n"
        "rm /var/opt/VornickServices/config/model.bin\n"
        "step postrm purge\n"
        "ls -A /var/opt /etc/systemd/system/multi-user.target.wants >> " +
        state + "\n";
    testsupport::writeFile(work.file("session.sh"), session);
    CommandResult run = runCommand("unshare -rm sh " + work.file("session.sh"));
    ASSERT_EQ(run.status, 0) << run.output;

    EXPECT_EQ(readFile(state),
              "755 /var/opt/VornickServices\n"
              "755 /var/opt/VornickServices/config\n"
              "model.bin\n"
              "/etc/systemd/system/multi-user.target.wants:\n"
              "\n"
              "/var/opt:\n");
    EXPECT_EQ(readFile(work.file("systemctl.log")),
              "postinst configure\n"
              "daemon-reload\n"
              "postinst configure 0.9.0\n"
              "daemon-reload\n"
              "try-restart vornick-controller.service\n"
              "prerm remove\n"
              "stop vornick-controller.service\n"
              "postrm remove\n"
              "daemon-reload\n"
              "postrm purge\n"
              "daemon-reload\n"
              "postrm purge\n"
              "daemon-reload\n");
}

}  // namespace
