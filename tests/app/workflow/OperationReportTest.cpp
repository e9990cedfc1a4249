// The report an update or a download leaves behind: what the module ran before, what it was given,
// and on failure the step, its code and the first line the operator was shown. The updates look
// for the module by Ethernet discovery, so they run in a network of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "LocalUpdateServer.h"
#include "PrivateNetwork.h"
#include "RecordingDisplay.h"
#include "TestPaths.h"
#include "UpdateCatalogue.h"
#include "Updater.h"
#include "VirtualModuleProcess.h"

using namespace test_support;

namespace {

const std::string DEVICE = "40F5849A";
constexpr unsigned SERIAL = 0x40F5849A;
const std::string MODEL_NAME = "Ironwood";  // the virtual module's default model

class OperationReportOfAnUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string problem = enter_private_network();
        if (!problem.empty()) GTEST_SKIP() << "no private network (" << problem << "): nothing may go out";
        add_veth_pair({"rp0", "10.78.0.1", "rp1", "10.78.0.2"});
    }
    std::vector<std::string> module(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"--tcp", "0.0.0.0:0", "--discovery", "rp0", "--serial", DEVICE};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }
    std::string image(const std::string& serial = DEVICE) {
        const std::string path = scratch.file(serial + ".bird");
        write_bird("for-serial", path,
                   {"--build", "120", "--version", "2.17.0", "--model", MODEL_NAME, "--serial", serial});
        return path;
    }
    // No loader blocks: the first sum the module checks is a firmware block's.
    std::string image_without_loader() {
        const std::string path = scratch.file("no-loader.bird");
        write_bird("custom", path,
                   {"--firmware-random", "0x0", "600", "5", "--info", "120", "2.17.0", DEVICE, MODEL_NAME});
        return path;
    }

    TemporaryDirectory storage;
    TemporaryDirectory scratch;
    RecordingDisplay display;
};

}  // namespace

TEST_F(OperationReportOfAnUpdate, TellsWhatTheModuleRanAndWhatItWasGiven) {
    VirtualModuleProcess target(module());
    const std::string file = image();
    Updater updater("http://127.0.0.1:1/cgi/u", storage.path().c_str(), display);
    const auto before_call = std::chrono::system_clock::now();
    ASSERT_TRUE(updater.Update_Firmware(SERIAL, 0, file, 0, 0, false)) << testing::PrintToString(display.texts());

    const OperationReport& report = updater.report;
    EXPECT_EQ(report.kind, OperationKind::Update);
    EXPECT_EQ(report.outcome, OperationOutcome::Succeeded);
    EXPECT_GE(report.started, before_call);
    EXPECT_GT(report.duration.count(), 0);
    EXPECT_EQ(report.serial, SERIAL);
    EXPECT_EQ(report.model, MODEL_NAME);
    EXPECT_EQ(report.transport, "TCPIP");
    ASSERT_TRUE(report.before.has_value());
    EXPECT_FALSE(report.before->version.empty());
    ASSERT_TRUE(report.after.has_value());
    EXPECT_EQ(report.after->version, "2.17.0");
    EXPECT_EQ(report.after->build, 120u);
    EXPECT_EQ(report.image_path, file);
    EXPECT_EQ(report.image_build, 120u);
    EXPECT_TRUE(report.failed_step.empty());
    EXPECT_TRUE(report.message.empty());
}

// Each failure names its step and keeps the first error line shown, the one that says why.
TEST_F(OperationReportOfAnUpdate, FailuresNameTheirStepAndTheFirstLineShown) {
    const struct {
        std::vector<std::string> module;  // empty: no module at all
        std::string image_serial;  // empty: an image without loader blocks
        std::string step;
        std::string first_error;
        bool module_untouched;  // what it runs afterwards is what it ran before
    } cases[] = {
        {{}, DEVICE, "connect", "Failed to connect to module [40F5849A]", false},
        {module(), "0BADCAFE", "validate", "", true},
        {module({"--prepare-status", "3"}), DEVICE, "loader", "The module refused to prepare loader block 1 [", false},
        {module({"--wrong-sum", "always"}), "", "firmware", "Firmware block 1 was not taken", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        std::unique_ptr<VirtualModuleProcess> target;
        if (!c.module.empty()) target = std::make_unique<VirtualModuleProcess>(c.module);
        display.lines.clear();
        Updater updater("http://127.0.0.1:1/cgi/u", storage.path().c_str(), display);
        const std::string file = c.image_serial.empty() ? image_without_loader() : image(c.image_serial);
        EXPECT_FALSE(updater.Update_Firmware(SERIAL, 0, file, 0, 0, false));

        const OperationReport& report = updater.report;
        EXPECT_EQ(report.outcome, OperationOutcome::Failed);
        EXPECT_EQ(report.failed_step, c.step);
        EXPECT_NE(report.code, qErrNone);
        ASSERT_FALSE(display.errors().empty());
        EXPECT_EQ(report.message, display.errors().front());
        EXPECT_EQ(report.message.rfind(c.first_error, 0), 0u) << report.message;
        if (c.module_untouched) {
            ASSERT_TRUE(report.before.has_value());
            ASSERT_TRUE(report.after.has_value());
            EXPECT_EQ(report.after->build, report.before->build);
        } else {
            EXPECT_FALSE(report.after.has_value());
        }
    }
}

TEST(OperationReportOfADownload, NamesTheBuildStoredOrTheStepThatRefusedIt) {
    UpdateCatalogue catalogue;
    catalogue.add_build(DEVICE, 101, "1.10.0");
    LocalUpdateServer server(catalogue.path());
    TemporaryDirectory storage;
    RecordingDisplay display;
    Updater updater(server.url().c_str(), storage.path().c_str(), display);

    ASSERT_EQ(updater.Download_Firmware(SERIAL, "", false, false), 101u);
    EXPECT_EQ(updater.report.kind, OperationKind::Download);
    EXPECT_EQ(updater.report.outcome, OperationOutcome::Succeeded);
    ASSERT_TRUE(updater.report.after.has_value());
    EXPECT_EQ(updater.report.after->build, 101u);
    EXPECT_EQ(updater.report.after->version, "1.10.0");
    EXPECT_EQ(updater.report.image_path, storage.file(DEVICE + "/101.bird"));

    EXPECT_EQ(updater.Download_Firmware(SERIAL, "12", false, false), 0u);
    EXPECT_EQ(updater.report.outcome, OperationOutcome::Failed);
    EXPECT_EQ(updater.report.failed_step, "validate");
    EXPECT_EQ(updater.report.message, "No valid build 12");
    EXPECT_FALSE(updater.report.after.has_value());
}

// An operation that runs another (a recovery fetching its liveloader) keeps one report: the inner
// one adds its failure to it instead of starting anew.
TEST(OperationReportNesting, AnInnerOperationAddsToTheOuterReport) {
    TemporaryDirectory storage;
    RecordingDisplay display;
    Updater updater("http://127.0.0.1:1/cgi/u", storage.path().c_str(), display);
    updater.begin_report(OperationKind::Recovery, SERIAL);
    EXPECT_EQ(updater.Download_Firmware(0, "", false, false), 0u);
    EXPECT_EQ(updater.report.kind, OperationKind::Recovery);
    EXPECT_FALSE(updater.finish_report(false));
    EXPECT_EQ(updater.report.failed_step, "arguments");
    EXPECT_EQ(updater.report.message, "Serial Number must be non-zero");
}
