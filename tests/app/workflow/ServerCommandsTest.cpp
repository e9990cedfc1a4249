// -B, -J, -G and -L as an operator runs them, against the local update server on 127.0.0.1 with a
// scratch storage directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FileContents.h"
#include "HTTPRequest.h"
#include "LocalUpdateServer.h"
#include "ProcessRunner.h"
#include "TestPaths.h"
#include "UpdateCatalogue.h"

using test_support::built_program;
using test_support::entry_names;
using test_support::LocalUpdateServer;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::run_process;
using test_support::read_file;
using test_support::TemporaryDirectory;
using test_support::UpdateCatalogue;
using test_support::write_file;

namespace {

// Runs the built updater as a child process against a local update server for build listing (-B),
// token printing (-J), download (-G) and the local build list (-L), and checks exit status, stdout
// and stderr exactly. The fixture owns a catalogue directory, which the server is started over,
// and a scratch storage directory, which the updater gets with -i beside the server URL with -u.
// Downloads land in the device's directory under updater/ in storage, next to a .settings file of
// key=value lines that attributes() parses. Switches given to the server inject faults: statuses,
// status lines, hangs, delays, damaged base64, CRLF line ends and a request log.
const std::string VERSION_LINE = "Updater (Version: 2.11.5 Oct 13 2025)\n";
const std::string DEVICE = "40F5849A";
// Every -G run without -b prints this head before anything build-specific; a run that fails before
// picking a build prints only this.
const std::string GET_LATEST = VERSION_LINE +
                               "Retrieving firmware for device with serial number 40F5849A\n"
                               "No build specified\n"
                               "Using Latest build\n";

// The entries of an attributes file.
std::map<std::string, std::string> attributes(const std::string& path) {
    std::map<std::string, std::string> entries;
    // An unreadable or empty file gives an empty map, so a key that was never written reads as
    // absent.
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
        size_t equals = line.find('=');
        // The split is at the first '=', so a value may itself hold '='; lines with no '=' are
        // skipped, and a repeated key keeps its last value.
        if (equals != std::string::npos) entries[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return entries;
}

class ServerCommands : public ::testing::Test {
protected:
    void device_file(const std::string& name, const std::string& content) { catalogue.add_file(DEVICE, name, content); }

    // The device's directory in the store.
    std::string stored(const std::string& name = "") const {
        // An empty name gives the device directory itself, as entry_names needs; any other name
        // gives a file inside it, such as 101.bird.
        return storage.file("updater/" + DEVICE + (name.empty() ? "" : "/" + name));
    }

    ProcessResult updater(const std::string& url, std::vector<std::string> arguments, ProcessOptions options = {}) {
        // The program path, the storage directory and the URL go in front, so each test passes
        // only the command and its switches; the vector is taken by value and the caller's copy is
        // left as it was.
        arguments.insert(arguments.begin(), {built_program("updater"), "-i", storage.path(), "-u", url});
        return run_process(arguments, options);
    }

    // gtest builds a new fixture for each test, so every test starts with an empty catalogue and
    // an empty store.
    UpdateCatalogue catalogue;
    TemporaryDirectory storage;
};

}  // namespace

TEST_F(ServerCommands, BuildListIsPrintedNewestVersionFirst) {
    // Lines are build;version. The expected order follows the version, compared part by part and
    // newest first: 2.0.0, then 1.10.0 above 1.2.3, which a plain string comparison would put the
    // other way round. The build number plays no part, and the version that is not a number,
    // "unreleased", goes last.
    device_file("versions", "100;1.2.3\n101;1.10.0\n99;2.0.0\n102;unreleased\n");
    LocalUpdateServer server(catalogue.path());
    ProcessResult result = updater(server.url(), {"-B", "-d", DEVICE});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, VERSION_LINE +
                              "Build List for device [40F5849A]:\n\n"
                              "Build          \tVersion        \n"
                              "99             \t2.0.0          \n"
                              "101            \t1.10.0         \n"
                              "100            \t1.2.3          \n"
                              "102            \tunreleased     \n");
}

TEST_F(ServerCommands, JwtIsPrintedAsTheServerSentIt) {
    device_file("jwt", "eyJhbGciOiJub25lIn0.eyJzbiI6IjQwRjU4NDlBIn0.c2ln");
    // The token must print the same whether or not the server ends its lines with CRLF, so the
    // carriage return must not reach stdout.
    for (const std::vector<std::string>& switches : {std::vector<std::string>{}, {"--crlf"}}) {
        LocalUpdateServer server(catalogue.path(), switches);
        ProcessResult result = updater(server.url(), {"-J", "-d", DEVICE});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, VERSION_LINE + "eyJhbGciOiJub25lIn0.eyJzbiI6IjQwRjU4NDlBIn0.c2ln\n");
    }
}

TEST_F(ServerCommands, RefusedAnswersPrintWhatFailedAndStillEndWithStatus0) {
    device_file("versions", "100;1.2.3\n");
    // Each case gives the server switches, the command, stderr with "URL" as a placeholder, and
    // stdout after the version line; every case still ends with status 0.
    const struct {
        std::vector<std::string> switches;
        std::string command;
        std::string err;
        std::string out;
    } cases[] = {
        {{"--status", "500"}, "-B", "Server request failed for URL\n", "No builds found for device [40F5849A]\n"},
        {{"--status-line", "OK"}, "-J", "Server request failed for URL\n", "\n"},
        {{"--status-line", "error", "--fault-ops", "builds"}, "-B", "Failed to retrieve builds for 40F5849A\n",
         "No builds found for device [40F5849A]\n"},
        {{"--fault-ops", "ent_jwt", "--status", "404"}, "-J", "Failed to retrieve jwt for 40F5849A\n", "\n"},
    };
    for (const auto& c : cases) {
        LocalUpdateServer server(catalogue.path(), c.switches);
        ProcessResult result = updater(server.url(), {c.command, "-d", DEVICE});
        std::string expected_err = c.err;
        // The placeholder is replaced here because the server's port is known only once it is
        // running.
        if (size_t at = expected_err.find("URL"); at != std::string::npos) expected_err.replace(at, 3, server.url());
        EXPECT_EQ(result.exit_status, 0) << c.command;
        EXPECT_EQ(result.err, expected_err) << c.command;
        EXPECT_EQ(result.out, VERSION_LINE + c.out) << c.command;
    }
}

TEST_F(ServerCommands, StoppedServerIsReportedByEveryServerCommand) {
    LocalUpdateServer server(catalogue.path());
    const std::string url = server.url();
    // The URL is taken before stopping, so every command below targets a port where nothing
    // listens.
    server.stop();
    const std::string failed = "Server request failed for " + url + "\n";

    ProcessResult builds = updater(url, {"-B", "-d", DEVICE});
    EXPECT_EQ(builds.exit_status, 0);
    EXPECT_EQ(builds.err, failed);
    EXPECT_EQ(builds.out, VERSION_LINE + "No builds found for device [40F5849A]\n");

    ProcessResult token = updater(url, {"-J", "-d", DEVICE});
    EXPECT_EQ(token.exit_status, 0);
    EXPECT_EQ(token.err, failed);
    EXPECT_EQ(token.out, VERSION_LINE + "\n");
}

TEST_F(ServerCommands, HangingServerIsGivenUpAfterTheStallTimeOut) {
    LocalUpdateServer server(catalogue.path(), {"--hang"});
    ProcessOptions options;
    // The runner's own limit is set 30 seconds past the updater's stall bound, so the updater's
    // timer, not the runner, must end the run; timed_out being false confirms it.
    options.timeout = std::chrono::seconds(HTTPRequest::STALL_SECONDS + 30);
    auto start = std::chrono::steady_clock::now();
    ProcessResult result = updater(server.url(), {"-B", "-d", DEVICE}, options);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "Server request failed for " + server.url() + "\n");
    // With a stall bound of S seconds the run must take from S-1 up to, but not including, S+15
    // seconds.
    EXPECT_GE(elapsed, std::chrono::seconds(HTTPRequest::STALL_SECONDS - 1));
    EXPECT_LT(elapsed, std::chrono::seconds(HTTPRequest::STALL_SECONDS + 15));
}

TEST_F(ServerCommands, DownloadStoresTheServersBytesAndRecordsThem) {
    // add_build returns the path of the file the server sends, so the stored copy can be compared
    // with it byte for byte.
    std::string served = catalogue.add_build(DEVICE, 101, "1.10.0");
    catalogue.add_build(DEVICE, 100, "1.2.3");
    LocalUpdateServer server(catalogue.path());

    // A second run fetches the newest build again and replaces the same file.
    for (int run = 0; run < 2; ++run) {
        ProcessResult result = updater(server.url(), {"-G", "-d", DEVICE});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, GET_LATEST +
                                  "Retrieving build 101\n"
                                  "Validating build 101 with server\n"
                                  "Build 101 is valid\n");
        // Only build 101 is stored although 100 is also offered; after the second run there is
        // still one build file, so the first was replaced rather than joined by another.
        EXPECT_EQ(entry_names(stored()), (std::vector<std::string>{".settings", "101.bird"}));
        EXPECT_EQ(read_file(stored("101.bird")), read_file(served));
        auto recorded = attributes(stored(".settings"));
        EXPECT_EQ(recorded["LATEST_DOWNLOAD"], "101.bird");
        // Only the length of the recorded date is checked, since its value depends on when the
        // test runs.
        EXPECT_EQ(recorded["LAST_DOWNLOAD_DATE"].size(), 24u) << recorded["LAST_DOWNLOAD_DATE"];
    }
}

TEST_F(ServerCommands, UnlistedBuildIsRefusedUnlessValidationIsOverridden) {
    catalogue.add_build(DEVICE, 100, "1.2.3");
    TemporaryDirectory requests;
    // The request log holds one line per request path, which shows which operations the updater
    // actually sent.
    LocalUpdateServer server(catalogue.path(), {"--request-log", requests.file("log")});
    const std::string head = VERSION_LINE +
                             "Retrieving firmware for device with serial number 40F5849A\n"
                             "Retrieving firmware build 12\n"
                             "Retrieving build 12\n";

    ProcessResult refused = updater(server.url(), {"-G", "-d", DEVICE, "-b", "12"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, head + "Validating build 12 with server\n");
    EXPECT_EQ(refused.err, "No valid build 12\n");
    EXPECT_EQ(entry_names(stored()), std::vector<std::string>{".settings"});
    // When validation refuses the build, no download request is ever made.
    EXPECT_EQ(read_file(requests.file("log")).find("op=bird"), std::string::npos);

    // The log is emptied so that it holds only the requests of the override run.
    write_file(requests.file("log"), "");
    ProcessResult overridden = updater(server.url(), {"-G", "-d", DEVICE, "-b", "12", "-OVERRIDE"});
    EXPECT_EQ(overridden.exit_status, 1);  // the server has no build 12 to give
    EXPECT_EQ(overridden.out, head + "Override specified, skipping validation of build 12\n");
    EXPECT_EQ(overridden.err, "Download failed\nFailed to retrieve a valid BIRD file\n");
    // With the override, the updater sends no validation request between the query and the
    // download.
    EXPECT_EQ(read_file(requests.file("log")),
              "/cgi/u?op=hi&rv=2&\n/cgi/u?op=qu&sn=40F5849A&\n"
              "/cgi/u?bld=12&fw=FW-40F5849A&no_cal=false&op=bird&sn=40F5849A&\n");
    EXPECT_EQ(entry_names(stored()), std::vector<std::string>{".settings"});
}

TEST_F(ServerCommands, DamagedDownloadStoresAndRecordsNothing) {
    catalogue.add_build(DEVICE, 100, "1.2.3");
    const struct {
        std::vector<std::string> switches;
        std::string err;
    } cases[] = {
        {{"--base64", "truncated"}, "Failed to retrieve a valid BIRD file\n"},
        {{"--base64", "invalid"}, "Failed to retrieve a valid BIRD file\n"},
        {{"--crlf"}, "Failed to retrieve a valid BIRD file\n"},  // the base64 line keeps its CR
        {{"--status", "500", "--fault-ops", "bird"}, "Download failed\nFailed to retrieve a valid BIRD file\n"},
    };
    for (const auto& c : cases) {
        LocalUpdateServer server(catalogue.path(), c.switches);
        ProcessResult result = updater(server.url(), {"-G", "-d", DEVICE});
        // Every case leaves the store holding only .settings and records no LATEST_DOWNLOAD,
        // whether the damage is in the body or in the status.
        EXPECT_EQ(result.exit_status, 1) << c.switches[0];
        EXPECT_EQ(result.err, c.err) << c.switches[0];
        EXPECT_EQ(entry_names(stored()), std::vector<std::string>{".settings"}) << c.switches[0];
        EXPECT_EQ(attributes(stored(".settings")).count("LATEST_DOWNLOAD"), 0u) << c.switches[0];
    }
}

TEST_F(ServerCommands, BuildThatCannotBeWrittenIsNotRecorded) {
    catalogue.add_build(DEVICE, 100, "1.2.3");
    LocalUpdateServer server(catalogue.path());
    // A directory where the file should go makes the write fail after a good download.
    std::filesystem::create_directories(stored("100.bird"));
    ProcessResult result = updater(server.url(), {"-G", "-d", DEVICE});
    EXPECT_EQ(result.exit_status, 1);
    // rfind at position 0 checks only the start of the message, since the rest of it names the
    // path.
    EXPECT_EQ(result.err.rfind("Failed to write file with ", 0), 0u) << result.err;
    EXPECT_EQ(attributes(stored(".settings")).count("LATEST_DOWNLOAD"), 0u);
}

TEST_F(ServerCommands, StoppedServerFailsTheDownload) {
    LocalUpdateServer server(catalogue.path());
    server.stop();
    ProcessResult result = updater(server.url(), {"-G", "-d", DEVICE});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, GET_LATEST);
    EXPECT_EQ(result.err, "Server request failed for " + server.url() + "\n");
}

TEST_F(ServerCommands, SpinnerTurnsOnATerminalOnlyWhileTheBuildIsFetched) {
    catalogue.add_build(DEVICE, 100, "1.2.3");
    // The server's delay gives the spinner time to draw more than one frame before the build
    // arrives.
    LocalUpdateServer server(catalogue.path(), {"--delay", "0.6", "--fault-ops", "bird"});
    const std::string first_frame = "\r (Downloading) .      \r";
    // A carriage return, 88 spaces and another carriage return blank the spinner line; it must be
    // the last thing written.
    const std::string cleared = "\r" + std::string(88, ' ') + "\r";

    ProcessOptions terminal;
    terminal.stdout_on_terminal = true;
    ProcessResult drawn = updater(server.url(), {"-G", "-d", DEVICE}, terminal);
    EXPECT_EQ(drawn.exit_status, 0);
    size_t spinner = drawn.out.find(first_frame);
    ASSERT_NE(spinner, std::string::npos) << drawn.out;
    // The search starts at the first frame, so a later frame must come after it.
    EXPECT_NE(drawn.out.find("\r (Downloading) ...      \r", spinner), std::string::npos) << "frames advance";
    EXPECT_EQ(drawn.out.substr(drawn.out.size() - cleared.size()), cleared);

    ProcessResult redirected = updater(server.url(), {"-G", "-d", DEVICE});
    EXPECT_EQ(redirected.exit_status, 0);
    // Without a terminal on stdout no spinner is drawn at all, so not a single carriage return
    // appears.
    EXPECT_EQ(redirected.out.find('\r'), std::string::npos);
}

TEST_F(ServerCommands, LocalBuildListReadsVersionsFromTheStoredFiles) {
    LocalUpdateServer server(catalogue.path());
    server.stop();  // the local list needs no server
    // No download has run, so the device directory has to be made by hand.
    std::filesystem::create_directories(stored());
    std::filesystem::copy_file(catalogue.add_build(DEVICE, 100, "1.2.3"), stored("100.bird"));
    std::filesystem::copy_file(catalogue.add_build(DEVICE, 99, "1.10.0"), stored("99.bird"));
    write_file(stored("7.bird"), std::string("bird\x01\x01", 6) + "not a zlib stream");  // good header only
    write_file(stored("notes.txt"), "not firmware");

    ProcessResult result = updater(server.url(), {"-L", "-d", DEVICE});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    // Files whose versions can be read come first, newest version first. Then come entries with a
    // blank version: the file with a header but no readable body, listed without its .bird ending,
    // and notes.txt, which keeps its full name.
    EXPECT_EQ(result.out, VERSION_LINE +
                              "Build List for device [40F5849A]:\n\n"
                              "Build          \tVersion        \n"
                              "99             \t1.10.0         \n"
                              "100            \t1.2.3          \n"
                              "7              \t               \n"
                              "notes.txt      \t               \n");

    // The device number is shown as eight hex digits, so 1 is printed as 00000001. A device with
    // no directory gets "No builds found" with status 0 and nothing on stderr.
    ProcessResult unknown = updater(server.url(), {"-L", "-d", "1"});
    EXPECT_EQ(unknown.exit_status, 0);
    EXPECT_EQ(unknown.err, "");
    EXPECT_EQ(unknown.out, VERSION_LINE + "No builds found for device [00000001]\n");
}
