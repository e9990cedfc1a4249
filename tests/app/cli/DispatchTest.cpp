/*
 * Tests run_updater, which parses the arguments, prepares the storage directory, builds the
 * operations object through a factory and runs the chosen commands. A fake stands in for the
 * device operations: it writes each call and its arguments into a shared list and answers from
 * fields that a test can set. Each test can then compare the exact calls, the exit status, the
 * display's lines and the usage text on standard error. The fixture adds the storage directory
 * with -i unless told not to, captures standard error around the run and turns logging off
 * afterwards. Later tests read the JSON document on standard output and the refusals for several
 * modules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Dispatch.h"
#include "JsonSchemaCheck.h"
#include "Log.h"
#include "RecordingDisplay.h"
#include "TestPaths.h"
#include "qDirectory.h"

using test_support::RecordingDisplay;
using test_support::TemporaryDirectory;

namespace {

// Records each operation the dispatch runs, with its arguments, and answers as configured.
struct FakeOperations : UpdaterOperations {
    // A reference to the list owned by the caller's Outcome, so the record survives the fake,
    // which is handed to run_updater as a unique_ptr.
    std::vector<std::string>& calls;
    // Canned answers: fingerprint_ok is returned by Get_Fingerprint, update_ok by both the update
    // and recover calls, downloaded_build by Download_Firmware and devices by both discovery
    // calls.
    bool fingerprint_ok = true;
    unsigned downloaded_build = 0;
    bool update_ok = true;
    std::vector<DeviceInfo> devices;

    explicit FakeOperations(std::vector<std::string>& log) : calls(log) {}

    // Bools and numbers are written with std::to_string, so true shows as 1 and serials appear in
    // decimal; that is why 0x40F5849A is expected as 1089832090 and D272031D as 3530687261.
    void Set_UEIBytes_Load(bool load) override { calls.push_back("uei " + std::to_string(load)); }
    bool Get_Fingerprint(Fingerprint& out, std::string port, unsigned serial, std::string, unsigned baud,
                         bool reset) override {
        calls.push_back("fingerprint " + port + " " + std::to_string(serial) + " " + std::to_string(baud) + " " +
                        std::to_string(reset));
        // Sets the first word so that the JSON test sees it as "00000011", padded to eight hex
        // digits, next to three zero words.
        out.words[0] = 0x11;
        return fingerprint_ok;
    }
    // The dispatch treats a return of 0 as a failed download, as the failure table shows with -G
    // -d 1.
    unsigned Download_Firmware(unsigned serial, std::string build, bool override_validation, bool no_cal) override {
        calls.push_back("download " + std::to_string(serial) + " [" + build + "] " +
                        std::to_string(override_validation) + " " + std::to_string(no_cal));
        return downloaded_build;
    }
    std::vector<DeviceInfo> Discover_LVNetwork_Devices(unsigned router, linkType type) override {
        calls.push_back("network " + std::to_string(router) + " " + std::to_string(type));
        return devices;
    }
    std::vector<DeviceInfo> Discover_Devices(linkType type) override {
        calls.push_back("discover " + std::to_string(type));
        return devices;
    }
    bool Recover_Firmware(std::string port, unsigned build, unsigned baud, unsigned serial, std::string file,
                          bool) override {
        calls.push_back("recover " + port + " " + std::to_string(build) + " " + std::to_string(baud) + " " +
                        std::to_string(serial) + " " + file);
        return update_ok;
    }
    bool Update_Firmware(unsigned serial, unsigned build, std::string file, unsigned char address, unsigned router,
                         bool override_check) override {
        calls.push_back("update " + std::to_string(serial) + " " + std::to_string(build) + " [" + file + "] " +
                        std::to_string(address) + " " + std::to_string(router) + " " +
                        std::to_string(override_check));
        return update_ok;
    }
    BuildList Get_BuildList(unsigned serial) override {
        calls.push_back("builds " + std::to_string(serial));
        // A single build entry gives the list-builds document a non-empty array, while the local
        // list stays empty to cover the empty case.
        return {{"100", "2.11.5"}};
    }
    BuildList Get_BuildListLocal(unsigned serial) override {
        calls.push_back("local " + std::to_string(serial));
        return {};
    }
    std::string Get_JWT(unsigned serial) override {
        calls.push_back("jwt " + std::to_string(serial));
        return "token";
    }
};

class Dispatch : public ::testing::Test {
protected:
    // constructed_with stays empty when the factory is never called, which is how tests show that
    // nothing was built.
    struct Outcome {
        int status;
        std::vector<std::string> calls;
        RecordingDisplay display;
        std::string constructed_with;
    };

    // Runs the dispatch over the fake; `configure` adjusts the fake before it answers.
    Outcome run(std::vector<std::string> arguments, std::function<void(FakeOperations&)> configure = {},
                bool with_storage = true) {
        Outcome outcome;
        arguments.insert(arguments.begin(), "updater");
        if (with_storage) {
            arguments.push_back("-i");
            // Added after the test's own arguments, so every run gets the fixture's fresh
            // temporary directory.
            arguments.push_back(storage.path());
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        testing::internal::CaptureStderr();  // the usage text goes straight to standard error
        outcome.status = run_updater(
            static_cast<int>(argv.size()), argv.data(), outcome.display,
            [&](const char* server, const char* directory, UpdaterDisplayInterface&) {
                outcome.constructed_with = std::string(server) + " " + directory;
                auto fake = std::make_unique<FakeOperations>(outcome.calls);
                if (configure) configure(*fake);
                return fake;
            });
        // Kept in the fixture so a test can look for the usage heading after run returns.
        usage = testing::internal::GetCapturedStderr();
        // Clears any log package that a -X argument enabled during the run.
        Log::DeactivatePackage(0xFFFFFFFFu);
        return outcome;
    }

    using Calls = std::vector<std::string>;
    // A fresh directory for each test, so directories made by one test do not carry over.
    TemporaryDirectory storage;
    std::string usage;
};

}  // namespace

TEST_F(Dispatch, OrderOfOperations) {
    // Expected calls are exact and ordered, so an extra, missing or reordered operation fails the
    // case. -U -t RECOVER calls recover with the port, build 5, baud 9600, serial 0 and an empty
    // file name instead of update. -D -t RECOVER still discovers over type 1. Discovery through a
    // router passes type 0 unless -t is given, while plain discovery defaults to 1. -L with -J
    // runs only the local list, and -I, -C and -Z succeed without calling any operation.
    const struct {
        std::vector<std::string> arguments;
        Calls calls;
        int status;
    } cases[] = {
        // -D wins over -U; -G runs before the final operation and hands its build to -U.
        {{"-D", "-U", "-d", "40F5849A"}, {"discover 1"}, 0},
        {{"-G", "-U", "-d", "40F5849A"}, {"download 1089832090 [] 0 0", "uei 1", "update 1089832090 77 [] 0 0 0"}, 0},
        {{"-U", "-d", "40F5849A"}, {"uei 1", "update 1089832090 0 [] 0 0 0"}, 0},
        {{"-U", "-d", "1", "-b", "12", "-f", "x.bird", "-r", "2", "-O", "-m", "0"},
         {"uei 0", "update 1 12 [x.bird] 0 2 1"}, 0},
        {{"-N", "-s", "/dev/ttyS1", "-G", "-d", "1", "-B"},
         {"fingerprint /dev/ttyS1 3958107135 115200 1", "download 1 [] 0 0", "builds 1"}, 0},
        {{"-D", "-t", "TCPIP"}, {"discover 2"}, 0},
        {{"-D", "-t", "RECOVER"}, {"discover 1"}, 0},
        {{"-D", "-r", "D272031D"}, {"network 3530687261 0"}, 0},
        {{"-D", "-r", "D272031D", "-t", "USB"}, {"network 3530687261 1"}, 0},
        {{"-U", "-t", "RECOVER", "-s", "/dev/ttyS0", "-o", "9600", "-b", "5"},
         {"uei 1", "recover /dev/ttyS0 5 9600 0 "}, 0},
        {{"-L", "-d", "1", "-J"}, {"local 1"}, 0},
        {{"-J", "-d", "1"}, {"jwt 1"}, 0},
        {{"-I"}, {}, 0},
        {{"-C"}, {}, 0},
        {{"-Z", "z"}, {}, 0},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const std::string& argument : c.arguments) name += argument + " ";
        SCOPED_TRACE(name);
        // Every run has the fake answer 77 to a download, so 77 appears as the update's build only
        // when -G ran first; a plain -U passes build 0.
        Outcome outcome = run(c.arguments, [](FakeOperations& fake) { fake.downloaded_build = 77; });
        EXPECT_EQ(outcome.calls, c.calls);
        EXPECT_EQ(outcome.status, c.status);
    }
}

TEST_F(Dispatch, FailureTable) {
    const struct {
        std::vector<std::string> arguments;
        bool fingerprint_ok, update_ok;
        unsigned downloaded;
        int status;
        Calls calls;
        std::vector<std::string> errors;
        // A download that returns build 0 counts as a failure, giving status 1 for -G -d 1, and a
        // failed update or recovery also gives 1. -U without -d still makes the load-setting call
        // before the missing serial is reported. usage_a is true only for the list and JWT
        // commands that are refused for lack of a serial.
        bool usage_a;
    } cases[] = {
        {{"-N"}, true, true, 1, 1, {}, {"Must specify the serial port used for connecting"}, false},
        {{"-N", "-s", "p"}, false, true, 1, 1, {"fingerprint p 3958107135 115200 1"}, {"Got no response from chip"}, false},
        // A later successful download overwrites the failed fingerprint's status.
        {{"-N", "-s", "p", "-G", "-d", "1"}, false, true, 9, 0,
         {"fingerprint p 3958107135 115200 1", "download 1 [] 0 0"}, {"Got no response from chip"}, false},
        {{"-G"}, true, true, 1, 1, {}, {"-G must specify a specific device via -d", "--help for usage information"}, false},
        {{"-G", "-d", "1"}, true, true, 0, 1, {"download 1 [] 0 0"}, {}, false},
        // A failed download still lets the update run, with the build as given.
        {{"-G", "-U", "-d", "1", "-b", "4"}, true, true, 0, 0,
         {"download 1 [4] 0 0", "uei 1", "update 1 4 [] 0 0 0"}, {}, false},
        {{"-U"}, true, true, 1, 1, {"uei 1"}, {"Must specify the specific device to be updated"}, false},
        {{"-U", "-d", "1"}, true, false, 1, 1, {"uei 1", "update 1 0 [] 0 0 0"}, {}, false},
        {{"-U", "-t", "RECOVER"}, true, false, 1, 1, {"uei 1", "recover  0 115200 0 "}, {}, false},
        {{"-B"}, true, true, 1, 1, {}, {"Error must supply a serial number for the List Builds command"}, true},
        {{"-L"}, true, true, 1, 1, {}, {"Error must supply a serial number for the List Local Builds command"}, true},
        {{"-J"}, true, true, 1, 1, {}, {"Error must supply a serial number for the Get JWT command"}, true},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const std::string& argument : c.arguments) name += argument + " ";
        SCOPED_TRACE(name);
        Outcome outcome = run(c.arguments, [&](FakeOperations& fake) {
            fake.fingerprint_ok = c.fingerprint_ok;
            fake.update_ok = c.update_ok;
            fake.downloaded_build = c.downloaded;
        });
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.calls, c.calls);
        EXPECT_EQ(outcome.display.errors(), c.errors);
        // Looks for the usage heading anywhere in this run's captured standard error.
        EXPECT_EQ(usage.find("Application Usage:") != std::string::npos, c.usage_a);
    }
}

// Without -b, the messages say that no build was given and that the latest is used, in that order
// after the version line; with -b, the build number is named instead.
TEST_F(Dispatch, DownloadMessages) {
    Outcome latest = run({"-G", "-d", "40F5849A"}, [](FakeOperations& fake) { fake.downloaded_build = 3; });
    EXPECT_EQ(latest.display.texts(),
              (std::vector<std::string>{"Updater (Version: 2.11.5 Oct 13 2025)",
                                        "Retrieving firmware for device with serial number 40F5849A",
                                        "No build specified", "Using Latest build"}));
    Outcome chosen = run({"-G", "-d", "40F5849A", "-b", "12"});
    EXPECT_TRUE(chosen.display.contains("Retrieving firmware build 12"));
}

// Runs with no -i, since each case stops before storage is needed. Empty arguments and -D=1, a
// skipped element, leave nothing to do and exit 0, and -h also exits 0. An unhandled command or a
// bad transport exits 1, and no case builds the operations object.
TEST_F(Dispatch, UsageAndParseFailuresBuildNothing) {
    const struct {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {{{}, 0}, {{"-D=1"}, 0}, {{"-h", "-D"}, 0}, {{"-Y", "-D"}, 1}, {{"-t", "tcp", "-D"}, 1}};
    for (const auto& c : cases) {
        Outcome outcome = run(c.arguments, {}, false);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_TRUE(outcome.calls.empty());
        EXPECT_TRUE(outcome.constructed_with.empty());
        // The version line always comes after any parse message.
        ASSERT_FALSE(outcome.display.lines.empty());
        EXPECT_EQ(outcome.display.lines.back().text, "Updater (Version: 2.11.5 Oct 13 2025)");
    }
}

// The storage path from -i gains an updater component, which is created on disk and passed to the
// factory together with the -u server URL.
TEST_F(Dispatch, StorageDirectoryGetsItsUpdaterComponent) {
    Outcome outcome = run({"-I", "-u", "http://127.0.0.1:1/cgi/u"});
    EXPECT_EQ(outcome.constructed_with, "http://127.0.0.1:1/cgi/u " + storage.path() + "/updater");
    EXPECT_TRUE(qDirectory_Exists((storage.path() + "/updater").c_str()));
}

TEST_F(Dispatch, StorageDirectoryThatCannotBeMade) {
    // A regular file at the storage path means the updater directory beneath it cannot be created.
    std::string blocked = storage.file("file");
    FILE* file = fopen(blocked.c_str(), "w");
    fclose(file);
    // with_storage is false, so this -i is the only one given.
    Outcome outcome = run({"-D", "-i", blocked}, {}, false);
    // The run fails with one error naming the full path, and no operation runs.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.display.errors(), std::vector<std::string>{"Could not find updater directory at " + blocked + "/updater"});
    EXPECT_TRUE(outcome.calls.empty());
}

// An empty device list still prints the header with the transport name in parentheses and an
// indented no-devices line.
TEST_F(Dispatch, DeviceListIsPrintedWithTheListedTransport) {
    Outcome none = run({"-D"});
    EXPECT_EQ(none.display.texts(), (std::vector<std::string>{"Updater (Version: 2.11.5 Oct 13 2025)",
                                                              "Searching for Lumenvane devices",
                                                              "Discovered Devices: (USB)", "    No devices found."}));
    // Through a router, the search line names the router serial in hex, and the header names the
    // transport given by -t.
    Outcome routed = run({"-D", "-r", "D272031D", "-t", "TCPIP"});
    EXPECT_TRUE(routed.display.contains("Searching for Lumenvane Network devices connected to D272031D"));
    EXPECT_TRUE(routed.display.contains("Discovered Devices: (TCPIP)"));
}

// With --json, standard output holds one document and nothing else, for every command and also
// when the run fails; each matches the installed schema. The human lines went to standard error.
TEST_F(Dispatch, JsonDocumentOfEveryCommandAndFailure) {
    // Three devices are used: a plain USB one, a copy with another serial carrying qErrBusy, and a
    // TCP/IP copy with an address, so the discover document covers both an error member and an ip
    // member.
    DeviceInfo usb_device;
    usb_device.spec.type = linkTypeUSB;
    usb_device.spec.serialNumber = 0x40F5849A;
    usb_device.spec.model = 19;
    usb_device.build = 1200;
    usb_device.version_major = 2;
    usb_device.version_minor = 15;
    usb_device.version_patch = 3;
    usb_device.device_name = "Bench supply";
    DeviceInfo busy_device = usb_device;
    busy_device.spec.serialNumber = 0x0BADCAFE;
    busy_device.error = qErrBusy;
    DeviceInfo network_device = usb_device;
    network_device.spec.type = linkTypeTCPIP;
    network_device.spec.transport.ip.address = 0x0302010A;  // 10.1.2.3, in network order
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string expected;  // the document, less the members that need a closer look
    } cases[] = {
        {{"-D"}, 0,
         R"({"command":"discover","transport":"USB","devices":[)"
         R"({"serial":"40F5849A","model":"Ironwood","version":"2.15.3","build":1200,"module_address":0,"router_address":0,"name":"Bench supply"},)"
         R"({"serial":"0BADCAFE","model":"Ironwood","version":"2.15.3","build":1200,"module_address":0,"router_address":0,"name":"Bench supply",)"
         R"("error":{"code":5,"text":"qErrBusy","message":"Module 0BADCAFE could not be questioned"}},)"
         R"({"serial":"40F5849A","model":"Ironwood","version":"2.15.3","build":1200,"module_address":0,"router_address":0,"ip":"10.1.2.3","name":"Bench supply"}]})"},
        {{"-B", "-d", "40F5849A"}, 0,
         R"({"command":"list_builds","serial":"40F5849A","builds":[{"build":100,"version":"2.11.5"}]})"},
        {{"-L", "-d", "40F5849A"}, 0, R"({"command":"list_local_builds","serial":"40F5849A","builds":[]})"},
        {{"-J", "-d", "40F5849A"}, 0, R"({"command":"jwt","serial":"40F5849A","jwt":"token"})"},
        {{"-N", "-s", "/dev/ttyS1"}, 0,
         R"({"command":"fingerprint","fingerprint":["00000011","00000000","00000000","00000000"]})"},
        {{"-U", "-d", "40F5849A"}, 0,
         R"({"command":"update","results":[{"serial":"40F5849A","model":"","result":"updated","from":null,"to":null,"seconds":0.0}]})"},
        {{"-G", "-d", "40F5849A"}, 1,
         R"({"command":"get_build","results":[{"serial":"40F5849A","model":"","result":"failed","from":null,"to":null,"seconds":0.0,)"
         R"("error":{"code":34,"text":"qErrUnknown","message":"","step":"download"}}]})"},
        {{"-G"}, 1,
         R"({"command":"get_build","error":{"code":34,"text":"qErrUnknown","message":"-G must specify a specific device via -d"}})"},
        {{"-U", "-d", "40F5849AZ"}, 1,
         R"({"command":"update","error":{"code":34,"text":"qErrUnknown","message":"Invalid serial number obtained from argument [40F5849AZ]"}})"},
        {{"-B", "-d", "1A2B3C4D,0BADCAFE"}, 1,
         R"({"command":"list_builds","error":{"code":34,"text":"qErrUnknown","message":"Several modules (a list with -d, or --all) can be given with -U, -G and -G -U only"}})"},
    };
    // Collects every document so the schema check at the end sees them all.
    std::vector<std::string> documents;
    for (const auto& c : cases) {
        std::string name;
        for (const std::string& argument : c.arguments) name += argument + " ";
        SCOPED_TRACE(name);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--json");
        testing::internal::CaptureStdout();
        // The fake keeps its default answers here, so -G gets build 0 back and reports a failed
        // download step with status 1, while -U succeeds. Refusals made before any operation give
        // a document with only the command and an error.
        Outcome outcome = run(arguments, [&](FakeOperations& fake) {
            fake.devices = {usb_device, busy_device, network_device};
        });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome.status, c.status);
        documents.push_back(out);
        // The output must be one valid JSON text before it is parsed below, since parsing invalid
        // text would throw.
        ASSERT_TRUE(nlohmann::json::accept(out)) << out;
        // Compares parsed values, so member order and spacing do not matter in this check.
        EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(c.expected)) << out;
        // Re-serialising with member order kept and a two-space indent must reproduce the output
        // exactly, which rules out any extra text and fixes the layout.
        EXPECT_EQ(out, nlohmann::ordered_json::parse(out).dump(2) + "\n") << "the document and nothing else";
        // Every line the display received is at error level, since human-readable messages go to
        // standard error in JSON mode.
        for (const auto& line : outcome.display.lines) {
            EXPECT_EQ(line.level, UpdaterDisplayInterface::LEVEL_ERROR) << "to standard error: " << line.text;
        }
    }
    // An empty string means every collected document matched the schema.
    EXPECT_EQ(test_support::json_schema_problems(documents), "");
}

// Several modules go with -U, -G and -G -U only, and never with a recovery; a refusal runs nothing.
TEST_F(Dispatch, SeveralModulesAreRefusedWithOtherCommands) {
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"-D", "-U", "-d", "1,2"}, "Several modules (a list with -d, or --all) can be given with -U, -G and -G -U only"},
        {{"-J", "-d", "1,2"}, "Several modules (a list with -d, or --all) can be given with -U, -G and -G -U only"},
        {{"-N", "-s", "p", "-G", "--all"}, "Several modules (a list with -d, or --all) can be given with -U, -G and -G -U only"},
        {{"-U", "-t", "RECOVER", "-d", "1,2"}, "A recovery (-U -t RECOVER) works on one module; several cannot be given"},
        {{"-U", "--all", "-d", "1"}, "--all takes every module found; it cannot be given with -d"},
    };
    // Each case is refused with exactly one error and status 1, and no operation is called; -U
    // with --all and a single -d module is refused all the same.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Outcome outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_TRUE(outcome.calls.empty());
        EXPECT_EQ(outcome.display.errors(), std::vector<std::string>{c.error});
    }
}
