// The installation layout (cmake --install into a DESTDIR and under an
// explicit prefix), the systemd unit (systemd-analyze verify and security),
// the manual pages and the bash completion, and the Debian package (cpack,
// dpkg-deb, lintian, and dpkg itself installing, upgrading, removing and
// purging it in a private mount namespace).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/files.h"
#include "transfer/download.h"

namespace fs = std::filesystem;
using testsupport::readFile;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under -fsanitize=address. The flag is read by
// LintianFindsNothing, which then lets one more tag pass.
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// Where cmake --install and cpack find the configured build; VORNICK_SOURCE_DIR below leads to the
// packaging files that installed copies are compared with.
const std::string kBuildDir = VORNICK_BUILD_DIR;
const std::string kSourceDir = VORNICK_SOURCE_DIR;
const std::string kUnitPath = "/lib/systemd/system/vornick-controller.service";
const std::string kConfigPath = "/etc/opt/VornickServices/VornickServices.cfg";
// A symlink to kConfigPath. Its target is the absolute path on the final system, so inside a
// DESTDIR tree it points out of that tree, and following it would reach the machine's own
// /etc/opt.
const std::string kConfigLink = "/opt/VornickServices/VornickServices.cfg";
const std::string kCompletionPath = "/usr/share/bash-completion/completions/vornickctl";

struct CommandResult {
    // Stays -1 when the shell could not be started or did not end by a normal exit; otherwise the
    // shell's exit status.
    int status = -1;
    std::string output;  // standard output and error together
};

// The command goes through the shell, so callers may use variables, pipes and redirections. The
// 2>&1 is appended as text: in a pipeline it covers the last command, whose status is also the one
// returned.
CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    // The loop above has read to the end of the output, so the command cannot stall on a full pipe
    // while pclose waits for it.
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// True when the Depends field `depends` names `package`, with or without a
// version.
bool dependsOn(const std::string& depends, const std::string& package) {
    // For "libc6 (>= 2.34), libcurl4" the items are "libc6 (>= 2.34)" and " libcurl4"; reading one
    // word drops the leading blank and the version. The name is compared whole, so libzip4 does
    // not match a longer name that begins with it.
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

// The mode of a file or directory; "-> target" for a symlink.
std::string entryOf(const std::string& path) {
    struct stat info {};
    // lstat looks at the link itself. stat would follow it and report the target's mode, or fail
    // when the target does not exist.
    if (lstat(path.c_str(), &info) != 0) return "missing";
    if (S_ISLNK(info.st_mode)) return "-> " + fs::read_symlink(path).string();
    char text[8];
    // The mask drops the file type and keeps twelve bits, which is four octal digits: 0100644
    // becomes "0644". With the final NUL this fits in text.
    std::snprintf(text, sizeof text, "%04o", info.st_mode & 07777);
    return text;
}

// Every path below `root`, as "/relative" with its entry.
std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        // lexically_relative works on the text of the path. fs::relative would resolve symlinks
        // first and list a link under its target's name.
        tree["/" + item.path().lexically_relative(root).string()] = entryOf(item.path().string());
    }
    return tree;
}

// Blank lines are kept as empty strings, and a final newline adds no extra line: "a\n\nb\n" gives
// "a", "" and "b". Empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The layout that the installation must produce, with modes; parent
// directories that only lead there are left out. The package holds all of
// it but the directories under /var/opt, which its postinst makes.
const std::map<std::string, std::string>& expectedFiles() {
    static const std::map<std::string, std::string> files = {
        {"/opt/VornickServices/vornick-controller.bin", "0755"},
        {kConfigLink, "-> " + kConfigPath},
        {kConfigPath, "0644"},
        {"/usr/bin/vornickctl", "0755"},
        {kUnitPath, "0644"},
        {"/usr/share/doc/vornick-controller/README.md.gz", "0644"},
        {"/usr/share/doc/vornick-controller/docs/arm64.md.gz", "0644"},
        {"/usr/share/doc/vornick-controller/docs/development.md.gz", "0644"},
        {"/usr/share/doc/vornick-controller/docs/linux-administration.md.gz", "0644"},
        {"/usr/share/doc/vornick-controller/docs/protocol.md.gz", "0644"},
        {"/usr/share/doc/vornick-controller/docs/threads.md.gz", "0644"},
        {"/usr/share/doc/vornick-controller/docs/windows-administration.md.gz", "0644"},
        {"/usr/share/doc/vornick-controller/copyright", "0644"},
        {"/usr/share/doc/vornick-controller/changelog.Debian.gz", "0644"},
        {"/usr/share/man/man1/vornickctl.1.gz", "0644"},
        {"/usr/share/man/man8/vornick-controller.8.gz", "0644"},
        {kCompletionPath, "0644"},
        {"/usr/share/lintian/overrides/vornick-controller", "0644"},
        {"/var/opt/VornickServices", "0755"},
        {"/var/opt/VornickServices/config", "0755"},
    };
    return files;
}

bool isLeadingDirectory(const std::string& path) {
    for (const auto& [file, mode] : expectedFiles()) {
        // The added slash makes the match end at a component: /usr/share/man leads to
        // /usr/share/man/man1/vornickctl.1.gz, while /usr/share/ma does not.
        if (file.compare(0, path.size() + 1, path + "/") == 0) return true;
    }
    return false;
}

// One staged installation serves the whole suite. A test that changes the tree has to put it back,
// since the others read the same files.
class InstallLayout : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        destdir_ = new testsupport::TempDir();
        // DESTDIR is put in front of the absolute install paths, so the files keep their final
        // layout below the temporary directory. The result is kept for SetUp, which reports a
        // failure.
        install_ = new CommandResult(
            runCommand("DESTDIR=" + destdir_->path() + " cmake --install " + kBuildDir));
    }
    static void TearDownTestSuite() {
        delete install_;
        delete destdir_;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest leave out the test body, so the tests can take a
        // successful installation for granted.
        ASSERT_EQ(install_->status, 0) << "cmake --install: " << install_->output;
    }

    // The path must begin with '/', as the constants above do, because the two strings are simply
    // joined.
    static std::string staged(const std::string& path) { return destdir_->path() + path; }

    // Static because SetUpTestSuite runs before a fixture object exists. Both pointers are valid
    // from there until TearDownTestSuite.
    static testsupport::TempDir* destdir_;
    static CommandResult* install_;
};

testsupport::TempDir* InstallLayout::destdir_ = nullptr;
CommandResult* InstallLayout::install_ = nullptr;

TEST_F(InstallLayout, PutsEachFileInItsPlaceWithItsModeAndNothingElse) {
    std::map<std::string, std::string> tree = treeOf(destdir_->path());
    for (const auto& [path, mode] : expectedFiles()) {
        // count is asked first because operator[] would add an empty entry for an absent path, and
        // the report would not say "missing".
        EXPECT_EQ(tree.count(path) ? tree[path] : "missing", mode) << path;
    }
    // The reverse direction: whatever was installed must be an expected path or a parent of one,
    // so a stray file fails the test.
    for (const auto& [path, mode] : tree) {
        EXPECT_TRUE(expectedFiles().count(path) || isLeadingDirectory(path))
            << "unexpected " << path;
    }
    // With DESTDIR the configured prefix stays in force, and the unit must come out byte for byte
    // as in the source. InstallPrefix below covers the case where its paths are rewritten.
    EXPECT_EQ(readFile(staged(kUnitPath)),
              readFile(kSourceDir + "/packaging/vornick-controller.service"));
    // The client must also start from the staging tree, not just lie there with the right mode.
    EXPECT_EQ(runCommand(testsupport::emulatorPrefix() + staged("/usr/bin/vornickctl") + " --help")
                  .status,
              0);
}

// An administrator's configuration survives a reinstall, and one that an
// earlier installation left beside the executable moves to /etc/opt.
TEST_F(InstallLayout, AReinstallKeepsTheAdministratorsConfiguration) {
    const std::string packaged = readFile(kSourceDir + "/packaging/VornickServices.cfg");
    // Proves that the tree is in its installed state before the test changes it; the same text is
    // written back at the end.
    EXPECT_EQ(readFile(staged(kConfigPath)), packaged);
    const std::string edited = "[Process1]\nCommandLine=/usr/bin/engine\n";
    const std::string install = "DESTDIR=" + destdir_->path() + " cmake --install " + kBuildDir;

    testsupport::writeFile(staged(kConfigPath), edited);
    CommandResult again = runCommand(install);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(readFile(staged(kConfigPath)), edited);

    // Now the older layout: a plain file beside the executable and nothing in /etc/opt. The link
    // has to go before the write, because opening it would lead to the absolute kConfigPath
    // outside the staging tree.
    fs::remove(staged(kConfigPath));
    fs::remove(staged(kConfigLink));
    // The extra line sets this text apart from that of the first half, so finding it in /etc/opt
    // proves that this file was moved there.
    testsupport::writeFile(staged(kConfigLink), edited + "; beside the executable\n");
    again = runCommand(install);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(readFile(staged(kConfigPath)), edited + "; beside the executable\n");
    EXPECT_EQ(entryOf(staged(kConfigLink)), "-> " + kConfigPath);

    // The tree is shared: the test of the example configuration reads this same file and expects
    // the packaged defaults.
    testsupport::writeFile(staged(kConfigPath), packaged);
}

TEST_F(InstallLayout, TheExampleConfigurationSetsEveryKeyToItsDefault) {
    std::map<std::string, std::string> settings;
    std::string section;
    for (const std::string& line : linesOf(readFile(staged(kConfigPath)))) {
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
        {"Downloader.downloadConnections", std::to_string(kDefaultDownloadConnections)},
    };
    EXPECT_EQ(settings, defaults);
}

TEST_F(InstallLayout, TheUnitPassesSystemdAnalyzeVerify) {
    if (!haveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    // verify insists that ExecStart= names an existing program: check a copy
    // that starts the staged one. Its man: references must name the staged
    // pages.
    std::string unit = readFile(staged(kUnitPath));
    const std::string start = "ExecStart=/opt/VornickServices/vornick-controller.bin\n";
    // The searched text ends in a newline, and so does its replacement, so the line is exchanged
    // whole and the next setting stays on a line of its own.
    size_t at = unit.find(start);
    ASSERT_NE(at, std::string::npos) << unit;
    unit.replace(at, start.size(),
                 "ExecStart=" + staged("/opt/VornickServices/vornick-controller.bin\n"));
    testsupport::TempDir units;
    testsupport::writeFile(units.file("vornick-controller.service"), unit);

    CommandResult verify =
        runCommand("MANPATH=" + staged("/usr/share/man") + " systemd-analyze verify " +
                   units.file("vornick-controller.service"));
    EXPECT_EQ(verify.status, 0) << verify.output;
    // verify can print a warning and still exit with 0, so the output has to be empty as well.
    EXPECT_EQ(verify.output, "") << "systemd-analyze complains";
}

TEST_F(InstallLayout, TheUnitIsANotifyServiceThatReloadsWithSighupAndRestartsAfterACrash) {
    // Whole lines are looked up, so a setting that is commented out or has more text after it does
    // not count. In a set the count is 0 or 1, so a repeated line makes no difference.
    std::set<std::string> lines;
    for (const std::string& line : linesOf(readFile(staged(kUnitPath)))) lines.insert(line);
    for (const char* line :
         {"Type=notify", "ExecStart=/opt/VornickServices/vornick-controller.bin",
          "ExecReload=/bin/kill -HUP $MAINPID", "Restart=on-failure", "NoNewPrivileges=yes",
          "ProtectSystem=strict", "ReadWritePaths=/var/opt/VornickServices", "Delegate=yes",
          "User=vornick", "Group=vornick", "WantedBy=multi-user.target"}) {
        EXPECT_EQ(lines.count(line), 1u) << "missing: " << line;
    }
}

// Every file the unit's Documentation= names is installed, compressed as
// Debian keeps documentation (gzip -9n), and is the page of the source tree.
TEST_F(InstallLayout, TheUnitsDocumentationNamesTheInstalledPages) {
    int named = 0;
    for (const std::string& line : linesOf(readFile(staged(kUnitPath)))) {
        if (line.rfind("Documentation=", 0) != 0) continue;
        std::istringstream uris(line.substr(line.find('=') + 1));
        for (std::string uri; uris >> uri;) {
            if (uri.rfind("file:", 0) != 0) continue;
            ++named;
            const std::string path = uri.substr(5);
            ASSERT_EQ(path.compare(path.size() - 3, 3, ".gz"), 0) << uri;
            CommandResult page = runCommand("gzip -dc " + staged(path));
            ASSERT_EQ(page.status, 0) << uri << ": " << page.output;
            const std::string prefix = "/usr/share/doc/vornick-controller/";
            ASSERT_EQ(path.rfind(prefix, 0), 0u) << uri;
            const std::string source = path.substr(prefix.size(), path.size() - prefix.size() - 3);
            EXPECT_EQ(page.output, readFile(kSourceDir + "/" + source)) << uri;
            // No name and no time stamp in the header: the same bytes each build.
            const std::string bytes = readFile(staged(path));
            ASSERT_GE(bytes.size(), 10u);
            EXPECT_EQ(bytes.substr(3, 5), std::string(5, '\0')) << uri << ": a name or a time";
        }
    }
    EXPECT_EQ(named, 2);
}

// An optimised build installs the programs stripped, as the package holds
// them; a Debug build keeps their symbols.
TEST_F(InstallLayout, AnOptimisedBuildInstallsStrippedPrograms) {
    if (!haveProgram("readelf")) GTEST_SKIP() << "readelf is not installed";
    const bool stripped = std::string(VORNICK_BUILD_TYPE) != "Debug";
    for (const char* program :
         {"/opt/VornickServices/vornick-controller.bin", "/usr/bin/vornickctl"}) {
        CommandResult sections = runCommand("readelf -S -W " + staged(program));
        ASSERT_EQ(sections.status, 0) << sections.output;
        EXPECT_EQ(sections.output.find(" .symtab ") == std::string::npos, stripped)
            << program << " in a " << VORNICK_BUILD_TYPE << " build";
    }
}

// systemd's own rating of the sandbox, from 0 (locked down) to 10: a
// service of its own user, with its delegated control group, stays at 1.6.
TEST_F(InstallLayout, TheUnitsExposureStaysAtMostOnePointSix) {
    if (!haveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    // With --offline=yes the unit file itself is rated, without asking a running systemd about a
    // loaded service.
    CommandResult security =
        runCommand("systemd-analyze security --offline=yes " + staged(kUnitPath));
    const std::string marker = "Overall exposure level for vornick-controller.service: ";
    size_t at = security.output.find(marker);
    ASSERT_NE(at, std::string::npos) << security.output;
    // strtod starts right behind the marker and stops at the first character that cannot belong to
    // the number: "1.6 OK" gives 1.6.
    double exposure = std::strtod(security.output.c_str() + at + marker.size(), nullptr);
    EXPECT_LE(exposure, 1.6) << security.output;
}

TEST_F(InstallLayout, TheManualPagesRenderWithoutWarnings) {
    if (!haveProgram("man")) GTEST_SKIP() << "man is not installed";
    // The order of the redirections matters: 2>&1 first sends the warnings to the pipe, then
    // >/dev/null drops the page. The parentheses keep the 2>&1 that runCommand appends apart;
    // directly behind >/dev/null it would send the warnings there too.
    for (const char* page :
         {"/usr/share/man/man1/vornickctl.1.gz", "/usr/share/man/man8/vornick-controller.8.gz"}) {
        // Warnings go to standard error; the rendered page is dropped.
        CommandResult render = runCommand(
            "(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z " +
            staged(page) + " 2>&1 >/dev/null)");
        EXPECT_EQ(render.status, 0) << page << ": " << render.output;
        EXPECT_EQ(render.output, "") << page;
    }
}

// The entries (".B 2" gives "2", ".B \\-\\-help" gives "--help") of one
// section of a manual page's source, as .TP tags them.
std::set<std::string> manualEntries(const std::string& page, const std::string& section) {
    std::set<std::string> entries;
    bool inside = false;
    bool tagged = false;
    for (std::string line : linesOf(page)) {
        if (line.rfind(".SH ", 0) == 0) {
            inside = line == ".SH " + section;
            continue;
        }
        if (!inside) continue;
        if (line == ".TP") {
            tagged = true;
        } else if (tagged) {
            tagged = false;
            std::string entry = line.substr(line.find(' ') + 1);
            for (size_t at; (at = entry.find("\\-")) != std::string::npos;) entry.erase(at, 1);
            entries.insert(entry);
        }
    }
    return entries;
}

// The exit statuses a program's help lists ("    3  the connection ...").
std::set<std::string> helpStatuses(const std::string& help) {
    std::set<std::string> statuses;
    bool inside = false;
    for (const std::string& line : linesOf(help)) {
        if (line == "Exit status:") {
            inside = true;
        } else if (inside) {
            std::istringstream words(line);
            std::string status;
            if (words >> status) statuses.insert(status);
        }
    }
    return statuses;
}

// Each page lists the options and every exit status its program has: the
// client's as its help lists them, the service's as it answers.
TEST_F(InstallLayout, TheManualPagesListTheProgramsOptionsAndExitStatuses) {
    const std::string client = testsupport::emulatorPrefix() + staged("/usr/bin/vornickctl");
    CommandResult help = runCommand(client + " --help");
    ASSERT_EQ(help.status, 0) << help.output;
    const std::string clientPage = readFile(kSourceDir + "/packaging/man/vornickctl.1");
    EXPECT_EQ(manualEntries(clientPage, "EXIT STATUS"), helpStatuses(help.output));

    const std::string service =
        testsupport::emulatorPrefix() + staged("/opt/VornickServices/vornick-controller.bin");
    const std::string servicePage = readFile(kSourceDir + "/packaging/man/vornick-controller.8");
    std::set<std::string> statuses;
    for (const char* arguments : {" --help", " --version", " --unknown", " --help --version"}) {
        statuses.insert(std::to_string(runCommand(service + arguments).status));
    }
    // A copy without the extension the service finds its configuration by.
    testsupport::TempDir elsewhere;
    fs::copy_file(staged("/opt/VornickServices/vornick-controller.bin"),
                  elsewhere.file("vornick-controller"));
    statuses.insert(std::to_string(
        runCommand(testsupport::emulatorPrefix() + elsewhere.file("vornick-controller")).status));
    EXPECT_EQ(statuses, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(manualEntries(servicePage, "EXIT STATUS"), statuses);
    // The options as the service's usage lists them ("  --version  print ...").
    CommandResult usage = runCommand(service + " --help");
    std::set<std::string> options;
    for (const std::string& line : linesOf(usage.output)) {
        if (line.rfind("  --", 0) == 0) options.insert(line.substr(2, line.find(' ', 2) - 2));
    }
    EXPECT_EQ(options, (std::set<std::string>{"--help", "--version"})) << usage.output;
    EXPECT_EQ(manualEntries(servicePage, "OPTIONS"), options);
}

// What the completion offers for a command line whose last word is being
// typed: the completion file sourced into a plain bash, its function called
// as bash calls it.
std::string completionsFor(const std::string& completionFile, const std::string& words) {
    testsupport::TempDir work;
    // The words are pasted into a bash array, so '' stands for an empty word under the cursor. For
    // "vornickctl download --r" COMP_CWORD is 2, and the function gets vornickctl, --r and
    // download. Its name is taken from what complete -p prints, so the test does not fix it. The
    // last line prints the offers joined by blanks.
    testsupport::writeFile(work.file("complete.sh"),
                           "source '" + completionFile +
                               "'\n"
                               "COMP_WORDS=(" +
                               words +
                               ")\n"
                               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                               "COMP_LINE=\"${COMP_WORDS[*]}\"\n"
                               "COMP_POINT=${#COMP_LINE}\n"
                               "\"$(complete -p vornickctl | sed 's/.*-F \\([^ ]*\\).*/\\1/')\" "
                               "vornickctl \"${COMP_WORDS[COMP_CWORD]}\" "
                               "\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                               "echo \"${COMPREPLY[*]}\"\n");
    CommandResult result = runCommand("bash --norc --noprofile " + work.file("complete.sh"));
    // The failure text is returned as the result, so the caller's comparison fails and shows the
    // cause.
    if (result.status != 0) return "<bash failed: " + result.output + ">";
    // Standard error is mixed in, so a message printed before the offers becomes the first line
    // and shows up in the comparison.
    return result.output.substr(0, result.output.find('\n'));
}

TEST_F(InstallLayout, TheBashCompletionOffersCommandsOptionsAndValues) {
    if (!haveProgram("bash")) GTEST_SKIP() << "bash is not installed";
    const std::string file = staged(kCompletionPath);
    // The offers are compared as text, so their order counts. A final '' asks what may follow
    // after a blank; without it the last word is the one being completed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vornickctl d", "download"},
        {"vornickctl ''", "engine-version model-version bounce download"},
        {"vornickctl model", "model-version"},
        {"vornickctl --h", "--help"},
        {"vornickctl download http://h/en.zip --c", "--compression"},
        {"vornickctl download http://h/en.zip --compression ''", "zip none"},
        {"vornickctl download http://h/en.zip --compression n", "none"},
        {"vornickctl download http://h/en.zip --sha1 ''", ""},
        {"vornickctl download http://h/en.zip --proxy ''", ""},
        {"vornickctl download --r", "--raw"},
        {"vornickctl bounce -", "-h --help"},
        // An option already given is not offered again.
        {"vornickctl download http://h/en.zip --sha1 x --",
         "--compression --proxy --quiet --raw --help"},
        {"vornickctl download --raw --compression zip -", "--sha1 --proxy -h --help"},
        {"vornickctl download -q --", "--sha1 --compression --proxy --help"},
        {"vornickctl --version -", "-h --help"},
    };
    for (const auto& [words, offered] : cases) {
        EXPECT_EQ(completionsFor(file, words), offered) << words;
    }
}

// The words of the client's own help: subcommands, or the options as they
// stand before their descriptions ("-q,--quiet Excludes: ..." gives -q and
// --quiet).
std::set<std::string> helpWords(const std::string& help, const std::string& heading) {
    std::set<std::string> words;
    // True from the heading to the next blank line. Names stand behind an indent of exactly two
    // blanks; deeper lines, such as continued descriptions, are passed over.
    bool inside = false;
    for (const std::string& line : linesOf(help)) {
        if (line.empty()) {
            inside = false;
        } else if (line == heading) {
            inside = true;
        } else if (inside && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
            // In "  -q,--quiet Excludes: ..." the next blank is at index 12, so substr(2, 10)
            // gives "-q,--quiet", which is then split at the comma. With no blank after the name
            // the rest of the line is taken.
            std::string first = line.substr(2, line.find(' ', 2) - 2);
            std::istringstream names(first);
            for (std::string name; std::getline(names, name, ',');) words.insert(name);
        }
    }
    return words;
}

// Drops order and repetition, because the help and the completion may list the same words in a
// different order.
std::set<std::string> wordSet(const std::string& text) {
    std::set<std::string> words;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) words.insert(word);
    return words;
}

// The completion offers exactly what the built client accepts.
TEST_F(InstallLayout, TheBashCompletionMatchesTheClientsHelp) {
    if (!haveProgram("bash")) GTEST_SKIP() << "bash is not installed";
    const std::string client = testsupport::emulatorPrefix() + staged("/usr/bin/vornickctl");
    const std::string file = staged(kCompletionPath);
    CommandResult top = runCommand(client + " --help");
    CommandResult download = runCommand(client + " download --help");
    ASSERT_EQ(top.status, 0) << top.output;
    ASSERT_EQ(download.status, 0) << download.output;
    // Equality works in both directions: it fails for a subcommand that the completion lacks and
    // for one that the client's help does not list.
    EXPECT_EQ(wordSet(completionsFor(file, "vornickctl ''")),
              helpWords(top.output, "Subcommands:"));
    EXPECT_EQ(wordSet(completionsFor(file, "vornickctl -")), helpWords(top.output, "Options:"));
    // URL fills the place of the positional argument. A single dash asks for short and long
    // options together, which is what helpWords returns.
    EXPECT_EQ(wordSet(completionsFor(file, "vornickctl download URL -")),
              helpWords(download.output, "Options:"));
}

// cmake --install --prefix DIR writes nothing outside DIR, and what points
// at an installed file points into DIR.
TEST(InstallPrefix, KeepsEveryFileUnderThePrefix) {
    testsupport::TempDir prefix;
    CommandResult install =
        runCommand("cmake --install " + kBuildDir + " --prefix " + prefix.path());
    ASSERT_EQ(install.status, 0) << install.output;
    int reported = 0;
    for (const std::string& line : linesOf(install.output)) {
        for (const char* verb : {"-- Installing: ", "-- Up-to-date: "}) {
            if (line.rfind(verb, 0) != 0) continue;
            ++reported;
            EXPECT_EQ(line.compare(std::string(verb).size(), prefix.path().size() + 1,
                                   prefix.path() + "/"),
                      0)
                << line;
        }
    }
    EXPECT_GE(reported, static_cast<int>(expectedFiles().size())) << install.output;

    std::map<std::string, std::string> tree = treeOf(prefix.path());
    for (const auto& [path, mode] : expectedFiles()) {
        std::string expected = path == kConfigLink ? "-> " + prefix.path() + kConfigPath : mode;
        EXPECT_EQ(tree.count(path) ? tree[path] : "missing", expected) << path;
    }
    // The unit and the configuration name the prefix's files and directories.
    const std::string unit = readFile(prefix.file(kUnitPath));
    const std::string config = readFile(prefix.file(kConfigPath));
    const std::string at = prefix.path();
    for (const std::string& line :
         {"ExecStart=" + at + "/opt/VornickServices/vornick-controller.bin",
          "ReadWritePaths=" + at + "/var/opt/VornickServices",
          "Documentation=file:" + at + "/usr/share/doc/vornick-controller/README.md.gz",
          "Documentation=file:" + at +
              "/usr/share/doc/vornick-controller/docs/linux-administration.md.gz"}) {
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << unit;
    }
    for (const std::string& line :
         {"speechEngineVersionFilePath=" + at + "/opt/VornickServices/version.txt",
          "speechModelDownloadPath=" + at + "/var/opt/VornickServices/",
          "speechModelExtractPath=" + at + "/var/opt/VornickServices/config/"}) {
        EXPECT_NE(config.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << config;
    }
    for (const std::string& text : {unit, config}) {
        for (const std::string& line : linesOf(text)) {
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
            EXPECT_EQ(line.find("=/opt/"), std::string::npos) << line;
            EXPECT_EQ(line.find("=/var/"), std::string::npos) << line;
        }
    }
}

// The package is built once for the suite; the tests query the file named by deb_ and do not
// change it.
class DebianPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        output_ = new testsupport::TempDir();
        // Leaves build_ null. SetUp repeats the question and skips before it reads build_, so the
        // two conditions must stay the same.
        if (!haveProgram("cpack") || !haveProgram("dpkg-deb")) return;
        build_ = new CommandResult(runCommand("cpack -G DEB --config " + kBuildDir +
                                              "/CPackConfig.cmake -B " + output_->path()));
        // The file is found by its extension, so the tests need not know its name. Folders below
        // this directory are not searched.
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

    // dpkg-deb ends the value with a newline, which is kept: callers compare with it or cut it
    // off.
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

// Owning /opt or /var/opt would make dpkg remove them with the package
// when nothing else is left inside.
TEST_F(DebianPackage, HoldsTheLayoutOwnedByRootAndNoneOfTheSharedDirectories) {
    CommandResult contents = runCommand("dpkg-deb -c " + deb_);
    ASSERT_EQ(contents.status, 0) << contents.output;
    // "-rwxr-xr-x root/root  4820600 2026-12-22 03:40 ./opt/..."
    // "lrwxrwxrwx root/root        0 2026-12-22 03:40 ./opt/... -> /etc/..."
    std::map<std::string, std::string> entries;
    for (const std::string& line : linesOf(contents.output)) {
        std::istringstream words(line);
        // For a file or directory the line ends after the path, and arrow and target stay empty;
        // for a symlink arrow is "->".
        std::string mode, owner, size, date, time, path, arrow, target;
        words >> mode >> owner >> size >> date >> time >> path >> arrow >> target;
        // "./opt/VornickServices/" loses its slash here and its dot in the next line, which leaves
        // "/opt/VornickServices", the form used in expectedFiles. The archive's root "./" ends up
        // as the empty string, which the last loop skips.
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        entries[path.substr(1)] = mode + " " + owner + (arrow == "->" ? " -> " + target : "");
    }
    const std::map<std::string, std::string> modes = {{"0755", "rwxr-xr-x"}, {"0644", "rw-r--r--"}};
    for (const auto& [path, mode] : expectedFiles()) {
        std::string expected;
        if (path.rfind("/var/", 0) == 0) {
            expected = "missing";
        } else if (mode.rfind("-> ", 0) == 0) {
            // The mode already holds the arrow and the target, in the same form as the entries
            // built above.
            expected = "lrwxrwxrwx root/root " + mode;
        } else {
            // "0755" gives "-rwxr-xr-x root/root". at() throws for a mode that the table lacks, so
            // a new mode needs a row there.
            expected = "-" + modes.at(mode) + " root/root";
        }
        EXPECT_EQ(entries.count(path) ? entries[path] : "missing", expected) << path;
    }
    // isLeadingDirectory holds for these four, so the loop below would let them pass; they need a
    // check of their own.
    for (const char* shared : {"/opt", "/etc/opt", "/var", "/var/opt"}) {
        EXPECT_EQ(entries.count(shared), 0u) << shared << " is among the package's paths";
    }
    for (const auto& [path, entry] : entries) {
        if (path.empty()) continue;
        EXPECT_TRUE(expectedFiles().count(path) || isLeadingDirectory(path))
            << "unexpected " << path;
    }
}

TEST_F(DebianPackage, NamesItselfAndDependsOnTheRuntimeLibrariesAndTheSystemdHelpers) {
    EXPECT_EQ(field("Package"), "vornick-controller\n");
    EXPECT_EQ(field("Architecture"), std::string(VORNICK_DEB_ARCHITECTURE) + "\n");
    std::string depends = field("Depends");
    // adduser for postinst, procps for the unit's ExecReload=/bin/kill.
    for (const char* package : {"libc6", "libcurl4", "libzip4", "libsystemd0", "libstdc++6",
                                "init-system-helpers", "adduser", "procps"}) {
        EXPECT_TRUE(dependsOn(depends, package)) << package << " missing from Depends: " << depends;
    }
    EXPECT_FALSE(dependsOn(depends, "debhelper")) << depends;

    // The changelog's newest entry is the package's version.
    CommandResult changelog =
        runCommand("dpkg-deb --fsys-tarfile " + deb_ +
                   " | tar -xO ./usr/share/doc/vornick-controller/changelog.Debian.gz | gzip -dc");
    ASSERT_EQ(changelog.status, 0) << changelog.output;
    // For version 1.2.3 field returns "1.2.3\n"; the newline is cut off to give
    // "vornick-controller (1.2.3) stable; urgency=medium".
    EXPECT_EQ(changelog.output.substr(0, changelog.output.find('\n')),
              "vornick-controller (" + field("Version").substr(0, field("Version").size() - 1) +
                  ") stable; urgency=medium");

    CommandResult info = runCommand("dpkg-deb -I " + deb_);
    ASSERT_EQ(info.status, 0) << info.output;
    for (const char* member : {"preinst", "postinst", "prerm", "postrm", "conffiles"}) {
        // The blanks on both sides match the name as a word of its own in the listing.
        EXPECT_NE(info.output.find(std::string(" ") + member + " "), std::string::npos)
            << member << ": " << info.output;
    }
    // As a conffile the configuration keeps an administrator's edits on an upgrade, which the dpkg
    // session below tries out. No other file may be listed.
    EXPECT_EQ(runCommand("dpkg-deb -I " + deb_ + " conffiles").output, kConfigPath + "\n");
}

// Nothing but the overridden tags, each with its reason in the overrides
// file that the package carries, down to the pedantic and the information
// tags; an override that matches nothing would show as unused-override.
TEST_F(DebianPackage, LintianFindsNothing) {
    if (!haveProgram("lintian")) GTEST_SKIP() << "lintian is not installed";
    CommandResult lint = runCommand("lintian -I --pedantic " + deb_);
    std::string findings;
    for (const std::string& line : linesOf(lint.output)) {
        // lintian's own remark when the tests run as root.
        if (line.find("running with root privileges") != std::string::npos) continue;
        // A sanitizer build is an unoptimised one, where the C library's
        // fortified functions are not used.
        if (kSanitizedBuild && line.find("hardening-no-fortify-functions") != std::string::npos)
            continue;
        findings += line + "\n";
    }
    // lintian can print warnings and still exit with 0, so both the status and the remaining lines
    // are checked.
    EXPECT_EQ(lint.status, 0) << lint.output;
    EXPECT_EQ(findings, "");
}

// dpkg's own run of the package, its maintainer scripts included, is
// dpkg_lifecycle.sh beside this file, a test of its own.

}  // namespace
