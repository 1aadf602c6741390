// Verification and installation in-process: packages served by a real HTTP
// server on loopback, installed into real temporary directories, status
// lines captured by a stream on a socket pair.

#include "install/install.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/own_names.h"
#include "protocol/status_stream.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/package_data.h"
#include "support/status_capture.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;
using testsupport::readFile;

using testsupport::namesIn;
using testsupport::sha1Hex;

namespace {

// The lines of a reply that are not progress lines.
std::vector<std::string> finalLines(const std::string& reply) {
    // Each kept line still carries its CR LF, and a tail without one is kept as it is, so a reply
    // cut short shows up in a comparison. For "DOWNLOAD: 5\r\nCOMPLETE\r\n" the first CR LF is at
    // 11, so end becomes 13 and the progress line is dropped; the next is at 21, end becomes 23,
    // and "COMPLETE\r\n" is returned.
    std::vector<std::string> lines;
    for (size_t start = 0; start < reply.size();) {
        size_t end = reply.find("\r\n", start);
        end = end == std::string::npos ? reply.size() : end + 2;
        std::string line = reply.substr(start, end - start);
        if (line.rfind("DOWNLOAD: ", 0) != 0) lines.push_back(line);
        start = end;
    }
    return lines;
}

using testsupport::StatusCapture;

using MoveIntoPlace = StatusCapture;

TEST_F(MoveIntoPlace, MovesUnderTheInstalledNameReplacingAnExistingFile) {
    fs::current_path(root_.path());
    // The old content is longer than the new, so a move that wrote over the file without
    // truncating it would leave a visible tail. The source is given as a bare name, which is why
    // the working directory is set first.
    testsupport::writeFile(models_ + "/pkg.bin", "old and longer");
    testsupport::writeFile(root_.file(".vornick-download-0a1b2c3d"), "new");

    EXPECT_TRUE(moveIntoPlace(".vornick-download-0a1b2c3d", "pkg.bin", models_.c_str())) << lines();
    EXPECT_EQ(readFile(models_ + "/pkg.bin"), "new");
    EXPECT_EQ(namesIn(root_.path()),
              (std::set<std::string>{"downloads", "models", "models/pkg.bin"}));
    EXPECT_EQ(lines(), "");
}

TEST_F(MoveIntoPlace, MissingDirectoryReportsErrnoSourceAndDestination) {
    fs::current_path(root_.path());
    // An empty directory setting names no directory at all; the file must
    // not end up in the root directory.
    const std::string name = "vornick-move-" + std::to_string(getpid()) + ".bin";
    // With the empty setting, directory plus "/" plus name gives a path directly under the root,
    // where a rename could succeed for a privileged user. The process id in the name keeps the
    // probe from meeting another run's file there.
    for (const std::string& missing : {root_.file("absent/"), std::string()}) {
        SCOPED_TRACE("extraction directory '" + missing + "'");
        clearLines();
        testsupport::writeFile(root_.file(name), "data");

        bool moved = moveIntoPlace(name.c_str(), name.c_str(), missing.c_str());
        // The root directory is checked and cleared before any expectation, so a failing run
        // leaves no file behind. Removing a file that does not exist is not an error here.
        bool inRoot = fs::exists("/" + name);
        fs::remove("/" + name);

        EXPECT_FALSE(moved);
        EXPECT_FALSE(inRoot) << "the file was moved into /";
        EXPECT_EQ(lines(),
                  "ERROR 1.5: rename failed with unexpected error code 2 when trying to move " +
                      name + " to " + missing + "/" + name + "\r\n");
        // A failed move must leave the source intact, since it is still the sole copy.
        EXPECT_EQ(readFile(root_.file(name)), "data");
    }
}

TEST_F(MoveIntoPlace, MovesAcrossFileSystems) {
    struct stat here {
    }, there{};
    // rename cannot cross file systems, so the two device numbers must differ for the test to
    // reach the copying path. On a machine where they are equal it would merely repeat the plain
    // move, and it is skipped.
    if (stat(root_.path().c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "/dev/shm is not a separate file system here";
    }
    std::string target = "/dev/shm/vornick-move-" + std::to_string(getpid());
    fs::create_directories(target);
    fs::current_path(root_.path());
    const std::string content(300 * 1024, 'm');
    testsupport::writeFile(root_.file("pkg.bin"), content);

    // Everything the expectations need is collected before the target is removed, so /dev/shm is
    // cleaned even when one of them fails.
    bool moved = moveIntoPlace("pkg.bin", "pkg.bin", target.c_str());
    std::string arrived = readFile(target + "/pkg.bin");
    std::set<std::string> left = namesIn(target);
    fs::remove_all(target);

    EXPECT_TRUE(moved) << lines();
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not 307200 characters of
    // content.
    EXPECT_TRUE(arrived == content) << "the moved file holds " << arrived.size() << " bytes";
    // The exact set also rules out a partial or temporary copy left beside the arrived file.
    EXPECT_EQ(left, std::set<std::string>{"pkg.bin"});
    EXPECT_FALSE(fs::exists(root_.file("pkg.bin")));
}

// Joins the captured status stream with a loopback server, so a test can serve a body and install
// it in one call. The server lives as long as the fixture, so its request log grows over the calls
// of one test; tests that loop over fetched packages compare counts before and after.
class InstallPackage : public StatusCapture {
protected:
    void SetUp() override {
        StatusCapture::SetUp();
        // Somewhere else than either directory, so that the test sees that
        // the installation leaves the process's working directory alone:
        // managed processes launched meanwhile inherit it.
        fs::current_path(root_.path());
    }

    // Publishes the body under /files/ and requests it with the given digest and compression. The
    // name goes into the url unchanged, so a caller that wants special bytes in it passes them
    // percent-encoded. An empty extractDir selects models_. Earlier status lines are cleared
    // first, so lines() afterwards belongs to this call alone.
    bool install(const std::string& body, const std::string& compression, const std::string& sha1,
                 const std::string& name = "pkg.bin", const std::string& extractDir = "") {
        testsupport::HttpRoute route;
        route.body = body;
        server_.route("/files/" + name, route);
        clearLines();
        std::string url = server_.url("/files/" + name);
        std::string models = extractDir.empty() ? models_ : extractDir;
        // The request holds bare pointers into these strings. url and models are named locals for
        // that reason: a temporary would be gone before installRequestedPackage reads it.
        PackageRequest request{url.c_str(), compression.c_str(), sha1.c_str(),
                               nullptr,     downloads_.c_str(),  models.c_str()};
        return installRequestedPackage(request, stream_);
    }

    testsupport::HttpServer server_;
};

TEST_F(InstallPackage, ZipPackageIsUnpackedAndDeleted) {
    std::string zip = testsupport::buildZip(
        {{.name = "ENG/version.txt", .data = "3.0.0\n"},
         {.name = "ENG/model.bin", .data = std::string(400000, 'q'), .deflate = true}});
    EXPECT_TRUE(install(zip, "zip", sha1Hex(zip), "model.zip")) << lines();
    EXPECT_EQ(finalLines(lines()), std::vector<std::string>{"COMPLETE\r\n"});
    EXPECT_EQ(readFile(models_ + "/ENG/version.txt"), "3.0.0\n");
    EXPECT_EQ(fs::file_size(models_ + "/ENG/model.bin"), 400000u);
    EXPECT_TRUE(namesIn(downloads_).empty());
    EXPECT_EQ(fs::current_path(), root_.path());
}

TEST_F(InstallPackage, UncompressedPackageIsMovedAndReplacedOnTheNextInstall) {
    for (const std::string& body : {std::string("first copy"), std::string("second")}) {
        EXPECT_TRUE(install(body, "none", sha1Hex(body))) << lines();
        EXPECT_EQ(finalLines(lines()), std::vector<std::string>{"COMPLETE\r\n"});
        EXPECT_EQ(readFile(models_ + "/pkg.bin"), body);
        EXPECT_TRUE(namesIn(downloads_).empty());
        EXPECT_EQ(fs::current_path(), root_.path());
    }
}

// With the model directory configured as the download directory, the move
// leaves the file where it is; it is the installed copy and must stay.
TEST_F(InstallPackage, UncompressedPackageIntoTheDownloadDirectoryItselfStaysInstalled) {
    const std::string body = "model in place";
    // The two spellings name one directory but differ as text, so a plain string comparison of the
    // two settings would miss the second. That pass also starts with pkg.bin already installed in
    // the directory it downloads to.
    for (const std::string& extractDir : {downloads_, downloads_ + "/"}) {
        SCOPED_TRACE(extractDir);
        EXPECT_TRUE(install(body, "none", sha1Hex(body), "pkg.bin", extractDir)) << lines();
        EXPECT_EQ(finalLines(lines()), std::vector<std::string>{"COMPLETE\r\n"});
        EXPECT_TRUE(fs::exists(downloads_ + "/pkg.bin")) << "the installed file was deleted";
        // Guarded so that a missing file compares as an empty string and the message above stays
        // the report of that failure.
        EXPECT_EQ(fs::exists(downloads_ + "/pkg.bin") ? readFile(downloads_ + "/pkg.bin") : "",
                  body);
    }
}

// The client's line gives the number; the journal's note names the missing
// directory and the reason in words.
TEST_F(InstallPackage, MissingExtractionDirectoryIsNamedWithItsReasonForTheJournal) {
    std::string zip = testsupport::buildZip({{.name = "ENG/version.txt", .data = "3.0.0\n"}});
    const std::string absent = root_.file("absent");
    EXPECT_FALSE(install(zip, "zip", sha1Hex(zip), "model.zip", absent));
    EXPECT_EQ(finalLines(lines()),
              std::vector<std::string>{"ERROR 1.9: Couldn't use extraction directory " + absent +
                                       " (error 2)\r\n"});
    // A search anchored at position 0 is a prefix test: the note may go on after the reason
    // without failing here.
    EXPECT_EQ(stream_.journalNote.rfind(
                  "extraction directory " + absent + ": No such file or directory", 0),
              0u)
        << stream_.journalNote;
}

TEST_F(InstallPackage, EachFailureEndsWithOneLineAndDeletesTheDownload) {
    const std::string body = "package bytes";
    const std::string right = sha1Hex(body);
    std::string upper = right;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    const std::string absent = root_.file("absent");
    struct Case {
        std::string what, compression, sha1, extractDir, line;
    };
    const std::vector<Case> cases = {
        {"wrong digest", "none", std::string(40, '0'), "",
         "ERROR 0.0: SHA-1 hashes don't match (expected " + std::string(40, '0') + "; got " +
             right + ")\r\n"},
        {"upper-case digest", "none", upper, "",
         "ERROR 0.0: SHA-1 hashes don't match (expected " + upper + "; got " + right + ")\r\n"},
        {"digest with a trailing blank", "none", right + " ", "",
         "ERROR 0.0: SHA-1 hashes don't match (expected " + right + " ; got " + right + ")\r\n"},
        {"compression in capitals", "ZIP", right, "",
         "ERROR 0.1: Unrecognized compression type ZIP\r\n"},
        {"not an archive", "zip", right, "", "ERROR 1.1: zip_open failed: 19\r\n"},
        {"missing extraction directory", "none", right, absent,
         "ERROR 1.5: rename failed with unexpected error code 2 when trying to move pkg.bin to " +
             absent + "/pkg.bin\r\n"},
    };
    for (const Case& failing : cases) {
        SCOPED_TRACE(failing.what);
        size_t requestsBefore = server_.requestLines().size();
        EXPECT_FALSE(
            install(body, failing.compression, failing.sha1, "pkg.bin", failing.extractDir));
        EXPECT_EQ(finalLines(lines()), std::vector<std::string>{failing.line});
        EXPECT_EQ(server_.requestLines().size(), requestsBefore + 1)
            << "the package was not fetched";
        EXPECT_TRUE(namesIn(downloads_).empty());
        EXPECT_TRUE(namesIn(models_).empty());
        EXPECT_EQ(fs::current_path(), root_.path());
    }
}

// Every text that a reply echoes (a name from the url or the archive, a
// value the client sent) shows its control bytes as \xHH: no echo can end
// its line early and forge a second final line. Names with control bytes
// are refused before anything is fetched or written.
TEST_F(InstallPackage, ControlBytesInEchoedTextsNeverForgeALine) {
    const std::string body = "x";
    const std::string right = sha1Hex(body);
    auto zipWith = [](const std::string& name, bool directory) {
        return testsupport::buildZip({{.name = "ok.bin", .data = "ok"},
                                      {.name = name, .data = "x", .directory = directory}});
    };
    struct Case {
        std::string what, urlName, body, compression, sha1, line;
        bool fetched;
    };
    const std::string crlfEntry = zipWith("x\r\nCOMPLETE\r\n", false);
    const std::string lfDirectory = zipWith("dir\n", true);
    const std::vector<Case> cases = {
        {"CR LF in the url's name", "a%0D%0ACOMPLETE.zip", body, "zip", right,
         "ERROR 1.0: Couldn't open a\\x0D\\x0ACOMPLETE.zip for writing\r\n", false},
        {"a lone LF in the url's name", "a%0A.bin", body, "none", right,
         "ERROR 1.0: Couldn't open a\\x0A.bin for writing\r\n", false},
        {"a lone CR in the url's name", "a%0d.bin", body, "none", right,
         "ERROR 1.0: Couldn't open a\\x0D.bin for writing\r\n", false},
        {"ESC in the url's name", "%1B%5B2Jx.bin", body, "none", right,
         "ERROR 1.0: Couldn't open \\x1B[2Jx.bin for writing\r\n", false},
        {"BEL in the url's name", "bell%07.bin", body, "none", right,
         "ERROR 1.0: Couldn't open bell\\x07.bin for writing\r\n", false},
        {"DEL in the url's name", "del%7F.bin", body, "none", right,
         "ERROR 1.0: Couldn't open del\\x7F.bin for writing\r\n", false},
        {"CR LF in an entry's name", "crlf.zip", crlfEntry, "zip", sha1Hex(crlfEntry),
         "ERROR 1.3: fopen(x\\x0D\\x0ACOMPLETE\\x0D\\x0A) failed\r\n", true},
        {"LF in a directory entry's name", "lf.zip", lfDirectory, "zip", sha1Hex(lfDirectory),
         "ERROR 1.3: fopen(dir\\x0A/) failed\r\n", true},
        {"CR in the compression", "c.bin", body, "zip\rCOMPLETE", right,
         "ERROR 0.1: Unrecognized compression type zip\\x0DCOMPLETE\r\n", true},
        {"ESC in the digest", "d.bin", body, "none", "\x1b[2J",
         "ERROR 0.0: SHA-1 hashes don't match (expected \\x1B[2J; got " + right + ")\r\n", true},
    };
    for (const Case& forging : cases) {
        SCOPED_TRACE(forging.what);
        size_t requestsBefore = server_.requestLines().size();
        EXPECT_FALSE(install(forging.body, forging.compression, forging.sha1, forging.urlName));
        EXPECT_EQ(finalLines(lines()), std::vector<std::string>{forging.line});
        EXPECT_EQ(server_.requestLines().size(), requestsBefore + (forging.fetched ? 1 : 0));
        EXPECT_TRUE(namesIn(downloads_).empty());
        EXPECT_TRUE(namesIn(models_).empty());
        EXPECT_EQ(fs::current_path(), root_.path());
    }
}

TEST_F(InstallPackage, ZeroBytePackageInstallsAsAnEmptyArchive) {
    // A body of no bytes with the matching digest counts as an archive without entries: the reply
    // is COMPLETE, yet no file appears in either directory.
    EXPECT_TRUE(install("", "zip", sha1Hex(""), "empty.zip")) << lines();
    EXPECT_EQ(finalLines(lines()), std::vector<std::string>{"COMPLETE\r\n"});
    EXPECT_TRUE(namesIn(downloads_).empty());
    EXPECT_TRUE(namesIn(models_).empty());
}

// A local name that can never be a file in the download directory is the
// first and only line, before any byte is fetched.
TEST_F(InstallPackage, ANameThatCannotBeCreatedIsRefusedBeforeTheTransfer) {
    // One byte over the 255 that common Linux file systems allow in a name. The other name,
    // taken.bin, is short enough but already belongs to a directory, so no file can be opened
    // under it.
    const std::string longName(256, 'n');
    fs::create_directory(downloads_ + "/taken.bin");
    for (const std::string& name : {longName, std::string("taken.bin")}) {
        SCOPED_TRACE(name.size());
        const std::string body = "never fetched";
        EXPECT_FALSE(install(body, "none", sha1Hex(body), name));
        // The raw reply is compared, not finalLines, so a progress line ahead of the error would
        // fail the test.
        EXPECT_EQ(lines(), "ERROR 1.0: Couldn't open " + name + " for writing\r\n");
        EXPECT_TRUE(server_.requestLines().empty());
        EXPECT_EQ(namesIn(downloads_), std::set<std::string>{"taken.bin"});
    }
}

// A caller that answers its client first gets a successful package's full
// path back, still under the temporary name that the sweep at start knows;
// a failure deletes the package itself before its line.
TEST_F(InstallPackage, AKeptPackageIsLeftForTheCallerOnlyAfterASuccess) {
    std::string zip = testsupport::buildZip({{.name = "ENG/version.txt", .data = "3.1.0\n"}});
    testsupport::HttpRoute route;
    route.body = zip;
    server_.route("/files/model.zip", route);
    std::string url = server_.url("/files/model.zip");
    for (bool right : {false, true}) {
        SCOPED_TRACE(right ? "the right digest" : "a wrong digest");
        clearLines();
        std::string expected = right ? sha1Hex(zip) : sha1Hex("other");
        PackageRequest request{url.c_str(),        "zip",          expected.c_str(), nullptr,
                               downloads_.c_str(), models_.c_str()};
        std::string kept = "from an earlier call";
        EXPECT_EQ(installRequestedPackage(request, stream_, &kept), right) << lines();
        if (!right) {
            EXPECT_EQ(kept, "");
            EXPECT_TRUE(namesIn(downloads_).empty());
            continue;
        }
        EXPECT_EQ(finalLines(lines()), std::vector<std::string>{"COMPLETE\r\n"});
        EXPECT_EQ(readFile(models_ + "/ENG/version.txt"), "3.1.0\n");
        std::set<std::string> left = namesIn(downloads_);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(std::filesystem::equivalent(kept, downloads_ + "/" + *left.begin())) << kept;
        EXPECT_TRUE(hasServiceForm(*left.begin(), ".vornick-download-")) << *left.begin();
        removeKeptPackage(kept);
        EXPECT_TRUE(namesIn(downloads_).empty());
    }
}

// A name that is not a file name and not UTF-8 either (decoded from the URL)
// is echoed escaped, so that the line stays valid UTF-8.
TEST_F(InstallPackage, ARefusedNameOutsideUtf8IsEchoedEscaped) {
    const std::string body = "never fetched";
    EXPECT_FALSE(install(body, "none", sha1Hex(body), "mod%E8les%5C.bin"));
    // The byte E8 followed by a letter is not valid UTF-8 and becomes the four characters \xE8.
    // The backslash decoded from %5C is printable and is echoed once, not doubled.
    EXPECT_EQ(lines(), "ERROR 1.0: Couldn't open mod\\xE8les\\.bin for writing\r\n");
    EXPECT_TRUE(server_.requestLines().empty());
}

// The digest of what was written decides: a package whose bytes differ by
// one from the ones the client hashed installs nothing.
TEST_F(InstallPackage, TheTransfersOwnDigestDecidesAndTheJournalCountsTheTries) {
    const std::string body = testsupport::patternedBytes(3 * 1024 * 1024 + 1, 4);
    std::string other = body;
    // Flips one bit in the middle, at index 1572864 of 3145729 bytes. The length stays the same,
    // so the digest is what tells the two bodies apart.
    other[other.size() / 2] ^= 1;
    testsupport::HttpRoute route;
    route.body = body;
    server_.route("/files/model.bin", route);
    std::string url = server_.url("/files/model.bin");
    // The mismatch comes first, so that models_ can be expected empty after it; the matching
    // digest then installs the same served body.
    for (const std::string& expected : {sha1Hex(other), sha1Hex(body)}) {
        clearLines();
        PackageRequest request{url.c_str(),        "none",         expected.c_str(), nullptr,
                               downloads_.c_str(), models_.c_str()};
        bool right = expected == sha1Hex(body);
        EXPECT_EQ(installRequestedPackage(request, stream_), right) << lines();
        // The note reads the same for both digests: a mismatch is final and does not start another
        // transfer.
        EXPECT_EQ(stream_.journalNote, "1 try");
        EXPECT_TRUE(namesIn(downloads_).empty());
        EXPECT_EQ(namesIn(models_),
                  right ? std::set<std::string>{"model.bin"} : std::set<std::string>{});
    }
    EXPECT_TRUE(readFile(models_ + "/model.bin") == body);
}

TEST_F(InstallPackage, MissingDownloadDirectoryFetchesNothing) {
    // install reads downloads_ when it builds the request, so changing it here is enough to point
    // the request at a directory that does not exist.
    downloads_ = root_.file("no-such-dir");
    const std::string body = "never fetched";
    EXPECT_FALSE(install(body, "none", sha1Hex(body)));
    EXPECT_EQ(lines(), "ERROR 1.0: Couldn't open pkg.bin for writing\r\n");
    // Only the journal names the directory and why it cannot be used.
    EXPECT_EQ(stream_.journalNote,
              "download directory " + downloads_ + ": No such file or directory");
    EXPECT_TRUE(server_.requestLines().empty());
    // The missing directory must not be created on the way, and the working directory stays where
    // SetUp put it, since there is nowhere to change to.
    EXPECT_EQ(namesIn(root_.path()), (std::set<std::string>{"downloads", "models"}));
    EXPECT_EQ(fs::current_path(), root_.path());
}

}  // namespace
