// The history as the tool keeps it: every update, recovery and download the real program runs
// against virtual modules, the simulated LPC boot loader and the local update server leaves one
// record that says what happened, success or failure; a history that cannot be written never
// changes the operation's outcome; --history lists the records. The updates look for the module
// by Ethernet discovery, so the tests run in a network of their own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BirdWriter.h"
#include "FileContents.h"
#include "HistoryFile.h"
#include "HistoryTestSupport.h"
#include "JsonSchemaCheck.h"
#include "LocalUpdateServer.h"
#include "LpcIspSimulator.h"
#include "PrivateNetwork.h"
#include "ProcessRunner.h"
#include "RecordingDisplay.h"
#include "TestPaths.h"
#include "UpdateCatalogue.h"
#include "Updater.h"
#include "VirtualModuleProcess.h"

using namespace std::chrono_literals;
using namespace history_test;
using namespace test_support;

namespace {

const std::string DEVICE = "40F5849A";
constexpr uint32_t SERIAL = 0x40F5849A;
const std::string ROUTER = "4E560001";
const std::string MODEL = "Ironwood";  // the virtual module's default model
const std::string NO_SERVER = "http://127.0.0.1:1/cgi/u";

std::string sha256_of(const std::string& path) {
    return run_process({"/usr/bin/env", "sha256sum", path}).out.substr(0, 64);
}

std::string user_name() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : std::to_string(geteuid());
}

std::string host_name() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

class OperationHistory : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string problem = enter_private_network();
        if (!problem.empty()) GTEST_SKIP() << "no private network (" << problem << "): nothing may go out";
        add_veth_pair({"oh0", "10.79.0.1", "oh1", "10.79.0.2"});
    }

    // A module on TCP/IP that answers discovery in the private network.
    std::vector<std::string> module(std::vector<std::string> extra = {}, const std::string& serial = DEVICE) {
        std::vector<std::string> arguments = {"--tcp", "0.0.0.0:0", "--discovery", "oh0", "--serial", serial};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }
    std::string image(const std::string& name, const std::string& serial = DEVICE) {
        write_bird("for-serial", scratch.file(name),
                   {"--build", "120", "--version", "2.17.0", "--model", MODEL, "--serial", serial});
        return scratch.file(name);
    }
    ProcessResult updater(std::vector<std::string> arguments, const std::string& url = NO_SERVER,
                          const std::vector<std::string>& launcher = {}) {
        arguments.insert(arguments.begin(), {built_program(SHORT_WAITS_UPDATER), "-i", storage.path(), "-u", url});
        arguments.insert(arguments.begin(), launcher.begin(), launcher.end());
        ProcessOptions options;
        options.timeout = 90s;
        options.working_directory = scratch.path();
        return run_process(arguments, options);
    }
    std::string history() const { return storage.file("updater/" + std::string(HISTORY_FILE_NAME)); }
    std::vector<HistoryRecord> records() const {
        const HistoryListing listing = ReadHistory(history());
        EXPECT_EQ(listing.problem, "");
        return listing.records;
    }
    // The record the last operation left, after checking that it is the only new one.
    HistoryRecord newest(size_t count_before) const {
        const std::vector<HistoryRecord> all = records();
        EXPECT_EQ(all.size(), count_before + 1);
        return all.empty() ? HistoryRecord{} : all.front();
    }

    TemporaryDirectory storage;
    TemporaryDirectory scratch;
};

// What every failed record holds: the step, the code with its name, and the first line the
// operation itself showed (the link library may write lines of its own before it).
void expect_failure(const HistoryRecord& record, const std::string& step, const ProcessResult& result,
                    const std::string& first_error) {
    EXPECT_EQ(record.result, HISTORY_RESULT_FAILED);
    EXPECT_EQ(record.failed_step, step);
    ASSERT_TRUE(record.error_code.has_value());
    EXPECT_NE(*record.error_code, 0);
    EXPECT_TRUE(record.error_name.has_value() && record.error_name->rfind("qErr", 0) == 0);
    ASSERT_TRUE(record.error_text.has_value());
    EXPECT_EQ(record.error_text->rfind(first_error, 0), 0u) << *record.error_text;
    EXPECT_NE(("\n" + result.err).find("\n" + *record.error_text + "\n"), std::string::npos) << result.err;
}

}  // namespace

// A successful update names who ran it, where, from which image (with its SHA-256) and what the
// module ran before and after; the -l text is kept exactly as given.
TEST_F(OperationHistory, AnUpdateIsRecordedWithEverythingItLearnt) {
    VirtualModuleProcess target(module());
    const std::string file = image("named.bird");
    const std::string note = "bench 3: new sensor, 'calibrated'";
    const auto before_run = std::chrono::system_clock::now();
    const ProcessResult result = updater({"-U", "-d", DEVICE, "-f", file, "-l", note});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;

    const HistoryRecord record = newest(0);
    EXPECT_EQ(record.operation, HISTORY_OPERATION_UPDATE);
    EXPECT_EQ(record.result, HISTORY_RESULT_SUCCEEDED);
    EXPECT_EQ(record.module_serial, SERIAL);
    EXPECT_EQ(record.module_model, MODEL);
    EXPECT_TRUE(record.firmware_before_version.has_value());
    EXPECT_TRUE(record.firmware_before_build.has_value());
    EXPECT_EQ(record.firmware_after_version, "2.17.0");
    EXPECT_EQ(record.firmware_after_build, 120u);
    EXPECT_EQ(record.image_file, file);
    EXPECT_EQ(record.image_build, 120u);
    EXPECT_EQ(record.image_sha256, sha256_of(file));
    EXPECT_EQ(record.transport, "TCPIP");
    EXPECT_FALSE(record.router_serial.has_value());
    EXPECT_FALSE(record.failed_step.has_value() || record.error_code.has_value() || record.error_text.has_value());
    EXPECT_EQ(record.history_message, note);
    EXPECT_EQ(record.user_name, user_name());
    EXPECT_EQ(record.host_name, host_name());
    EXPECT_NE(record.command_line.find(" -U -d 40F5849A -f " + file + " -l 'bench 3: new sensor, '\\''calibrated'\\'''"),
              std::string::npos)
        << record.command_line;
    // Started within the run, in UTC, and the duration is the run's own.
    const std::string started_bound = sqlite(history(), "SELECT strftime('%s', started_utc) >= '" +
                                                            std::to_string(std::chrono::system_clock::to_time_t(
                                                                before_run) - 1) +
                                                            "' FROM operations");
    EXPECT_EQ(started_bound, "1\n");
    EXPECT_GT(record.duration_ms, 0);
}

// Each failure the update names is recorded with its step, its code and the line the operator
// read first; the console and the exit status are those of the update alone.
TEST_F(OperationHistory, EachFailureOfAnUpdateIsRecordedWithItsStep) {
    const std::string good = image("good.bird");
    const std::string other = image("other.bird", "0BADCAFE");
    std::filesystem::create_directories(storage.file("updater/" + DEVICE));
    const std::string settings = storage.file("updater/" + DEVICE + "/.settings");
    // No loader blocks: the first sum the module checks is a firmware block's.
    const std::string no_loader = scratch.file("no-loader.bird");
    write_bird("custom", no_loader, {"--firmware-random", "0x0", "600", "5", "--info", "120", "2.17.0", DEVICE, MODEL});
    const struct {
        const char* step;
        std::vector<std::string> module;  // empty: no module
        std::vector<std::string> arguments;
        std::string first_error;
        bool fifo_settings = false;
        std::vector<std::string> launcher = {};  // the emulated USB bus, for a module that restarts
    } cases[] = {
        {"image", {}, {"-f", scratch.file("missing.bird")}, "Failed to load bird file"},
        {"image", {}, {"-b", "77"}, "Failed to load bird file"},
        {"store", {}, {"-f", good}, "Cannot use the attributes file " + settings, true},
        {"connect", {}, {"-f", good}, "Failed to connect to module [40F5849A]"},
        {"validate", module(), {"-f", other}, "Birdfile failed validation"},
        {"loader", module({"--prepare-status", "3"}), {"-f", good}, "The module refused to prepare loader block 1"},
        {"firmware", module({"--wrong-sum", "always"}), {"-f", no_loader}, "Firmware block 1 was not taken"},
        {"restart", {}, {"-f", good}, "Module [40F5849A] did not come back after its loader started", false,
         {built_program("usb-testbed"), "--module", DEVICE, "--restart-on-load", "--never-back-after", "load", "--"}},
    };
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + c.arguments.back());
        std::filesystem::remove(settings);
        if (c.fifo_settings) {
            ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
        }
        std::unique_ptr<VirtualModuleProcess> target;
        if (!c.module.empty()) target = std::make_unique<VirtualModuleProcess>(c.module);
        std::vector<std::string> arguments = {"-U", "-d", DEVICE};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProcessResult result = updater(arguments, NO_SERVER, c.launcher);
        EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
        EXPECT_EQ(result.err.find("history"), std::string::npos) << result.err;

        const HistoryRecord record = newest(count++);
        EXPECT_EQ(record.operation, HISTORY_OPERATION_UPDATE);
        EXPECT_EQ(record.module_serial, SERIAL);
        expect_failure(record, c.step, result, c.first_error);
        if (c.fifo_settings) {
            EXPECT_FALSE(record.image_file.has_value());  // the store failed before an image was chosen
        } else if (c.arguments[0] == "-f") {
            EXPECT_EQ(record.image_file, c.arguments[1]);
            if (std::filesystem::exists(c.arguments[1])) {
                EXPECT_EQ(record.image_sha256, sha256_of(c.arguments[1]));
            }
        } else {
            EXPECT_EQ(record.image_build, 77u);
        }
        EXPECT_FALSE(record.firmware_after_version.has_value() && std::string(c.step) != "validate");
    }
}

// The module behind a router: the record names the router, and the transport the router was
// reached over.
TEST_F(OperationHistory, ARoutedUpdateNamesItsRouter) {
    const std::string file = image("routed.bird");
    VirtualModuleProcess router(
        module({"--address", "6", "--routed", "address=0x10,serial=" + DEVICE + ",model=19"}, ROUTER));
    const ProcessResult result = updater({"-U", "-d", DEVICE, "-r", ROUTER, "-f", file});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    const HistoryRecord record = newest(0);
    EXPECT_EQ(record.result, HISTORY_RESULT_SUCCEEDED);
    EXPECT_EQ(record.module_serial, SERIAL);
    EXPECT_EQ(record.router_serial, 0x4E560001u);
    EXPECT_EQ(record.transport, "TCPIP");
    EXPECT_EQ(record.firmware_after_build, 120u);
}

// -G -U is two operations and two records, in the order they ran: the download of the newest
// build into the store, then the update with that stored file; a download the server refuses
// is recorded with its step.
TEST_F(OperationHistory, DownloadsAndTheUpdatesThatFollowAreRecordedEach) {
    UpdateCatalogue catalogue;
    std::filesystem::create_directories(catalogue.path() + "/" + DEVICE);
    write_bird("generic", catalogue.path() + "/" + DEVICE + "/121.bird",
               {"--build", "121", "--version", "2.18.0", "--model", MODEL});
    VirtualModuleProcess target(module());
    LocalUpdateServer server(catalogue.path());
    const ProcessResult result = updater({"-G", "-U", "-d", DEVICE, "-l", "nightly"}, server.url());
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;

    const std::vector<HistoryRecord> both = records();
    ASSERT_EQ(both.size(), 2u);
    const HistoryRecord& download = both[1];
    const HistoryRecord& update = both[0];
    const std::string stored = storage.file("updater/" + DEVICE + "/121.bird");
    EXPECT_EQ(download.operation, HISTORY_OPERATION_DOWNLOAD);
    EXPECT_EQ(download.result, HISTORY_RESULT_SUCCEEDED);
    EXPECT_EQ(download.module_serial, SERIAL);
    EXPECT_EQ(download.module_model, MODEL);  // the image's: no module was asked
    EXPECT_EQ(download.image_file, stored);
    EXPECT_EQ(download.image_build, 121u);
    EXPECT_EQ(download.image_sha256, sha256_of(stored));
    EXPECT_EQ(download.firmware_after_version, "2.18.0");
    EXPECT_EQ(download.history_message, "nightly");
    EXPECT_EQ(update.operation, HISTORY_OPERATION_UPDATE);
    EXPECT_EQ(update.result, HISTORY_RESULT_SUCCEEDED);
    EXPECT_EQ(update.image_file, stored);
    EXPECT_EQ(update.image_build, 121u);
    EXPECT_EQ(update.image_sha256, download.image_sha256);
    EXPECT_EQ(update.firmware_after_build, 121u);
    EXPECT_EQ(update.command_line, download.command_line);
    EXPECT_LE(download.id, update.id);

    const ProcessResult refused = updater({"-G", "-d", DEVICE, "-b", "12"}, server.url());
    EXPECT_EQ(refused.exit_status, 1);
    const HistoryRecord record = newest(2);
    EXPECT_EQ(record.operation, HISTORY_OPERATION_DOWNLOAD);
    expect_failure(record, "validate", refused, "No valid build 12");
    EXPECT_FALSE(record.history_message.has_value());
}

// A recovery through the LPC boot loader: the record names the device the server gave for the
// fingerprint, the recovery build written over the serial port, or the step that failed (the
// programming steps, which the console does not describe, give their reason in the record).
TEST_F(OperationHistory, RecoveriesAreRecordedAsTheyEnd) {
    const std::vector<std::string> words = {"1A2B3C4D", "5E6F7081", "92A3B4C5", "D6E7F809"};
    const std::string serial_number = "0x1A2B3C4D,0x5E6F7081,0x92A3B4C5,0xD6E7F809";
    UpdateCatalogue catalogue;
    catalogue.set_recovery(words[0] + " " + words[1] + " " + words[2] + " " + words[3] + " " + DEVICE + " 130\n");
    std::filesystem::create_directories(catalogue.path() + "/" + DEVICE);
    std::vector<std::string> blocks = {"--firmware-random", "0x0", "5000", "11", "--firmware", "0x7FF00", "A5A5A5A5",
                                       "--info", "130", "3.1.0", DEVICE, MODEL, "--encode-for"};
    blocks.insert(blocks.end(), words.begin(), words.end());
    write_bird("custom", catalogue.path() + "/" + DEVICE + "/130.bird", blocks);
    write_bird("custom", scratch.file("encoded.bird"), blocks);
    LocalUpdateServer server(catalogue.path());
    {
        LpcIspSimulator chip({"--serial-number", serial_number});
        const ProcessResult result = updater({"-U", "-t", "RECOVER", "-s", chip.pty_path()}, server.url());
        ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    }
    const std::string stored = storage.file("updater/" + DEVICE + "/130.bird");
    const HistoryRecord recovered = newest(0);
    EXPECT_EQ(recovered.operation, HISTORY_OPERATION_RECOVERY);
    EXPECT_EQ(recovered.result, HISTORY_RESULT_SUCCEEDED);
    EXPECT_EQ(recovered.module_serial, SERIAL);
    EXPECT_EQ(recovered.module_model, MODEL);
    EXPECT_EQ(recovered.transport, "serial");
    EXPECT_FALSE(recovered.firmware_before_version.has_value());
    EXPECT_EQ(recovered.firmware_after_version, "3.1.0");
    EXPECT_EQ(recovered.firmware_after_build, 130u);
    EXPECT_EQ(recovered.image_file, stored);
    EXPECT_EQ(recovered.image_sha256, sha256_of(stored));

    const struct {
        const char* step;
        std::vector<std::string> chip;
        std::vector<std::string> arguments;
        std::string error_text;
        bool shown;  // the programming steps report to the log only
    } failures[] = {
        {"server", {"--serial-number", "0x1,0x2,0x3,0x4"}, {},
         "Failed to retrieve recovery information from Tolveric server", true},
        {"firmware", {"--serial-number", serial_number, "--fail", "C=9@2"}, {"-f", scratch.file("encoded.bird")},
         "Transfer to flash failed", false},
    };
    size_t count = 1;
    for (const auto& c : failures) {
        SCOPED_TRACE(c.step);
        LpcIspSimulator chip(c.chip);
        std::vector<std::string> arguments = {"-U", "-t", "RECOVER", "-s", chip.pty_path()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProcessResult result = updater(arguments, server.url());
        EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
        const HistoryRecord record = newest(count++);
        EXPECT_EQ(record.operation, HISTORY_OPERATION_RECOVERY);
        if (c.shown) {
            expect_failure(record, c.step, result, c.error_text);
        } else {
            EXPECT_EQ(record.result, HISTORY_RESULT_FAILED);
            EXPECT_EQ(record.failed_step, c.step);
            EXPECT_EQ(record.error_text, c.error_text);
            EXPECT_EQ(record.module_serial, SERIAL);
        }
        EXPECT_FALSE(record.firmware_after_version.has_value());
    }
}

// A history that cannot be written, read-only or damaged, is reported on standard error after
// the update, which succeeds all the same; the damaged file is left for the operator, and
// --history says it cannot read it.
TEST_F(OperationHistory, AHistoryThatCannotBeWrittenNeverChangesTheUpdate) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace of our own";
    }
    VirtualModuleProcess target(module());
    const std::string file = image("good.bird");
    ASSERT_EQ(updater({"-U", "-d", DEVICE, "-f", file}).exit_status, 0);

    ASSERT_EQ(mount(history().c_str(), history().c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, history().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    const ProcessResult read_only = updater({"-U", "-d", DEVICE, "-f", file});
    EXPECT_EQ(umount(history().c_str()), 0);
    EXPECT_EQ(read_only.exit_status, 0) << read_only.out << read_only.err;
    EXPECT_EQ(read_only.err, "The history record of this update was not written to " + history() +
                                 ": it cannot be written (Read-only file system)\n");
    EXPECT_NE(read_only.out.find("\nUpdate time: "), std::string::npos) << read_only.out;
    EXPECT_EQ(records().size(), 1u);

    const std::string damage(4096, 'x');
    write_file(history(), damage);
    const ProcessResult damaged = updater({"-U", "-d", DEVICE, "-f", file});
    EXPECT_EQ(damaged.exit_status, 0) << damaged.out << damaged.err;
    EXPECT_EQ(damaged.err, "The history record of this update was not written to " + history() +
                               ": file is not a database\n");
    EXPECT_EQ(read_file(history()), damage);

    const ProcessResult listing = updater({"--history"});
    EXPECT_EQ(listing.exit_status, 1);
    EXPECT_EQ(listing.err, "The history " + history() + " cannot be read: file is not a database\n");
    const ProcessResult json = updater({"--history", "--json"});
    EXPECT_EQ(json.exit_status, 1);
    EXPECT_EQ(checked_json_document(json.out)["error"]["message"],
              "The history " + history() + " cannot be read: file is not a database");
}

// Two runs of the tool that end at the same moments both get every record.
TEST_F(OperationHistory, TwoRunsOfTheToolAtOnceBothGetEveryRecord) {
    constexpr int EACH = 10;
    auto runs = [&](const std::string& message) {
        for (int index = 0; index < EACH; ++index) {
            updater({"-U", "-d", DEVICE, "-f", scratch.file("missing.bird"), "-l", message + std::to_string(index)});
        }
    };
    std::thread first(runs, "a");
    std::thread second(runs, "b");
    first.join();
    second.join();
    EXPECT_EQ(sqlite(history(), "SELECT count(DISTINCT history_message) FROM operations"
                                " WHERE failed_step = 'image'"),
              std::to_string(2 * EACH) + "\n");
    EXPECT_EQ(sqlite(history(), "PRAGMA integrity_check"), "ok\n");
}

// Several Updaters working at once from threads of one program, as a rack run does: each
// operation is recorded once.
TEST_F(OperationHistory, UpdatersWorkingInThreadsAtOnceRecordEveryOperation) {
    UpdateCatalogue catalogue;
    const std::vector<unsigned> serials = {0x11111111, 0x22222222, 0x33333333};
    for (unsigned serial : serials) {
        char device[9];
        snprintf(device, sizeof device, "%08X", serial);
        catalogue.add_build(device, 5, "1.0.5");
    }
    LocalUpdateServer server(catalogue.path());
    const std::string store = storage.file("updater");
    std::filesystem::create_directories(store);
    std::vector<std::thread> workers;
    for (unsigned serial : serials) {
        workers.emplace_back([&, serial] {
            RecordingDisplay display;
            Updater updater(server.url().c_str(), store.c_str(), display);
            updater.Set_History_Context({"rack", std::string("worker")});
            for (int round = 0; round < 2; ++round) EXPECT_EQ(updater.Download_Firmware(serial, "", false, false), 5u);
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(sqlite(history(), "SELECT module_serial, count(*), min(result), max(command_line), max(history_message)"
                                " FROM operations GROUP BY module_serial ORDER BY module_serial"),
              "11111111|2|succeeded|rack|worker\n22222222|2|succeeded|rack|worker\n"
              "33333333|2|succeeded|rack|worker\n");
}

// --history lists the records newest first, all of them or one module's, with a line for the
// image and one for a failure.
TEST_F(OperationHistory, HistoryListsTheRecordsNewestFirst) {
    const ProcessResult empty = updater({"--history"});
    EXPECT_EQ(empty.exit_status, 0);
    EXPECT_NE(empty.out.find("No operations recorded in " + history()), std::string::npos) << empty.out;

    VirtualModuleProcess target(module());
    const std::string file = image("good.bird");
    ASSERT_EQ(updater({"-U", "-d", DEVICE, "-f", file, "-l", "first"}).exit_status, 0);
    ASSERT_EQ(updater({"-U", "-d", "2181F0EE", "-f", scratch.file("missing.bird")}).exit_status, 1);

    const ProcessResult all = updater({"--history"});
    EXPECT_EQ(all.exit_status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    const size_t heading = all.out.find("Started (UTC)");
    const size_t failed = all.out.find(" update     2181F0EE  -  ");
    const size_t failure = all.out.find("\n    failed at image [16, qErrParse]: Failed to load bird file\n");
    const size_t succeeded = all.out.find(" update     40F5849A  Ironwood  ");
    const size_t image_line = all.out.find("\n    image " + file + ", build 120, sha256 " + sha256_of(file) + "\n");
    EXPECT_NE(heading, std::string::npos) << all.out;
    EXPECT_LT(heading, failed) << all.out;
    EXPECT_LT(failed, failure) << all.out;
    EXPECT_LT(failure, succeeded) << all.out;
    EXPECT_LT(succeeded, image_line) << all.out;
    EXPECT_NE(all.out.find("2.17.0 (120)       TCPIP      -         succeeded        " + user_name() + "@" +
                           host_name() + "  first\n"),
              std::string::npos)
        << all.out;

    const ProcessResult one = updater({"--history", "-d", DEVICE});
    EXPECT_EQ(one.out.find("2181F0EE"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find(" 40F5849A "), std::string::npos) << one.out;
    // Only the full name is the long option: an abbreviation is not taken for it.
    EXPECT_EQ(updater({"--hist"}).out.find("Operations recorded"), std::string::npos);

    // For scripts: the same records as one document, the columns as members.
    const ProcessResult json = updater({"--history", "--json"});
    EXPECT_EQ(json.exit_status, 0) << json.err;
    const nlohmann::json document = checked_json_document(json.out);
    EXPECT_EQ(document["command"], "history");
    ASSERT_EQ(document["records"].size(), 2u) << json.out;
    const nlohmann::json& newest = document["records"][0];
    EXPECT_EQ(newest["serial"], "2181F0EE");
    EXPECT_EQ(newest["result"], "failed");
    EXPECT_EQ(newest["failed_step"], "image");
    EXPECT_EQ(newest["error"]["code"], 16);
    EXPECT_EQ(newest["error"]["message"], "Failed to load bird file");
    const nlohmann::json& oldest = document["records"][1];
    EXPECT_EQ(oldest["result"], "succeeded");
    EXPECT_EQ(oldest["after"]["build"], 120);
    EXPECT_EQ(oldest["image_sha256"], sha256_of(file));
    EXPECT_EQ(oldest["history_message"], "first");
    EXPECT_TRUE(oldest["error"].is_null());
}
