// The rack's scheduling against stand-in operations: how many modules run at once, modules behind
// one router one after another, a failing or throwing module alone, a stop that begins no module
// more, and each module's lines under its own serial number.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "RackRunner.h"

using namespace std::chrono_literals;

namespace {

// What every module's stand-in sees, shared among the threads.
struct Bench {
    std::mutex mutex;
    std::condition_variable changed;
    int active = 0;
    int most_active = 0;
    // Keyed by the router's serial, or by the module's own serial when it is reached directly.
    // most_on_one_bus is the highest count seen on any one key, so 1 means no two modules behind
    // one router overlapped.
    std::map<uint32_t, int> active_on_bus;
    int most_on_one_bus = 0;
    // An update holds on until this many run at once (or a short while passed), so the test sees
    // how many the rack lets run together.
    int wait_for_company = 1;
    std::atomic<bool> stop{false};
};

// Only Update_Firmware does work; every other operation answers empty, false or zero.
class StandInOperations : public UpdaterOperations {
public:
    StandInOperations(Bench& bench, UpdaterDisplayInterface& display) : bench_(bench), display_(display) {}

    void Set_UEIBytes_Load(bool) override {}
    bool Get_Fingerprint(Fingerprint&, std::string, unsigned, std::string, unsigned, bool) override { return false; }
    unsigned Download_Firmware(unsigned, std::string, bool, bool) override { return 0; }
    std::vector<DeviceInfo> Discover_LVNetwork_Devices(unsigned, linkType) override { return {}; }
    std::vector<DeviceInfo> Discover_Devices(linkType) override { return {}; }
    bool Recover_Firmware(std::string, unsigned, unsigned, unsigned, std::string, bool) override { return false; }
    BuildList Get_BuildList(unsigned) override { return {}; }
    BuildList Get_BuildListLocal(unsigned) override { return {}; }
    std::string Get_JWT(unsigned) override { return ""; }
    // Returns what the last Update_Firmware filled in; each call of the factory in run makes a
    // fresh instance with its own report.
    OperationReport Last_Report() const override { return report_; }

    // Counts the module as active, waits for company, and then lets the low hex digit of the
    // serial choose the outcome: E throws, F fails at the firmware step with qErrTimeout, C
    // reports already current, D asks for a stop and still succeeds, and any other digit succeeds
    // at build 120. For example, 0x1F fails and 0x4C is current.
    bool Update_Firmware(unsigned serial, unsigned, std::string, unsigned char, unsigned router, bool) override {
        report_.serial = serial;
        display_.message(UpdaterDisplayInterface::LEVEL_INFO, "Writing %08X", serial);
        // A router of 0 means a direct link, so the module counts as a bus of its own.
        const uint32_t bus = router != 0 ? router : serial;
        {
            std::unique_lock lock(bench_.mutex);
            ++bench_.active;
            bench_.most_active = std::max(bench_.most_active, bench_.active);
            // The increment comes before the max, so the count includes this module.
            bench_.most_on_one_bus = std::max(bench_.most_on_one_bus, ++bench_.active_on_bus[bus]);
            bench_.changed.notify_all();
            bench_.changed.wait_for(lock, 300ms, [&] { return bench_.active >= bench_.wait_for_company; });
            // Both counts drop before the outcome is chosen, so they cover only the waiting
            // section.
            --bench_.active;
            --bench_.active_on_bus[bus];
        }
        switch (serial & 0xF) {
            case 0xE: throw std::runtime_error("stand-in exploded");
            case 0xF:
                report_.failed_step = "firmware";
                report_.code = qErrTimeout;
                report_.message = "Firmware block 1 was not taken";
                display_.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", report_.message.c_str());
                return false;
            case 0xC:
                report_.outcome = OperationOutcome::AlreadyCurrent;
                report_.before = report_.after = FirmwareIdentity{"2.16.0", 120};
                return true;
            // The stop is asked for while this module is still under way, and it still ends
            // Succeeded.
            case 0xD: bench_.stop = true; break;
        }
        report_.outcome = OperationOutcome::Succeeded;
        report_.after = FirmwareIdentity{"2.16.0", 120};
        return true;
    }

private:
    Bench& bench_;
    UpdaterDisplayInterface& display_;
    OperationReport report_;
};

// Observer calls can come from several module threads, so the map and the counter are taken under
// the mutex. stopping_under_way stays SIZE_MAX unless stopping is called.
struct Recorder : RackObserver {
    std::mutex mutex;
    std::map<uint32_t, std::vector<std::string>> lines;
    size_t finished = 0;
    size_t stopping_under_way = SIZE_MAX;

    void module_started(uint32_t) override {}
    void module_message(uint32_t serial, UpdaterDisplayInterface::Level, const std::string& text) override {
        std::lock_guard lock(mutex);
        lines[serial].push_back(text);
    }
    void module_progress(uint32_t, double) override {}
    void module_finished(const ModuleOutcome&) override {
        std::lock_guard lock(mutex);
        ++finished;
    }
    void stopping(size_t under_way) override { stopping_under_way = under_way; }
};

// Every target gets the same router; the default of 0 makes each one direct.
std::vector<ModuleTarget> targets(const std::vector<uint32_t>& serials, uint32_t router = 0) {
    std::vector<ModuleTarget> list;
    for (uint32_t serial : serials) {
        ModuleTarget target;
        target.serial = serial;
        target.router_serial = router;
        list.push_back(target);
    }
    return list;
}

class RackRunner : public ::testing::Test {
protected:
    std::vector<ModuleOutcome> run(const std::vector<ModuleTarget>& modules, unsigned jobs) {
        RackRequest request;
        request.update = true;
        request.jobs = jobs;
        return run_rack(
            modules, request,
            [&](UpdaterDisplayInterface& display) { return std::make_unique<StandInOperations>(bench, display); },
            recorder, bench.stop);
    }

    Bench bench;
    Recorder recorder;
};

}  // namespace

TEST_F(RackRunner, RunsAtMostJobsModulesAtOnce) {
    bench.wait_for_company = 3;
    const std::vector<ModuleOutcome> outcomes = run(targets({0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70}), 3);
    EXPECT_EQ(bench.most_active, 3);
    ASSERT_EQ(outcomes.size(), 7u);
    for (const ModuleOutcome& outcome : outcomes) EXPECT_EQ(outcome.result, ModuleResult::Updated) << outcome.serial;
    EXPECT_EQ(outcomes[3].serial, 0x40u) << "outcomes in the order of the targets";
    EXPECT_EQ(recorder.lines[0x50], std::vector<std::string>{"Writing 00000050"}) << "lines under their own module";
}

// Three modules sit behind router 0xD272031D and one is direct. With 8 jobs, a most_on_one_bus of
// 1 shows that the router's modules went one at a time. A most_active of 2 shows that one of them
// ran beside the direct module.
TEST_F(RackRunner, ModulesBehindOneRouterGoOneAfterAnother) {
    bench.wait_for_company = 2;
    std::vector<ModuleTarget> modules = targets({0x10, 0x20, 0x30}, 0xD272031D);
    for (const ModuleTarget& direct : targets({0x40})) modules.push_back(direct);
    run(modules, 8);
    EXPECT_EQ(bench.most_on_one_bus, 1);
    EXPECT_EQ(bench.most_active, 2) << "the router's bus beside the module reached directly";
}

// By their low digits, 0x1F fails at the firmware step, 0x2E throws, 0x30 is updated and 0x4C is
// already current; finished counting 4 shows each was reported.
TEST_F(RackRunner, AFailingOrThrowingModuleFailsAloneWithItsStepAndCause) {
    const std::vector<ModuleOutcome> outcomes = run(targets({0x1F, 0x2E, 0x30, 0x4C}), 4);
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].result, ModuleResult::Failed);
    EXPECT_EQ(outcomes[0].failed_step, "firmware");
    EXPECT_EQ(outcomes[0].code, qErrTimeout);
    EXPECT_EQ(outcomes[0].message, "Firmware block 1 was not taken");
    EXPECT_EQ(outcomes[1].result, ModuleResult::Failed);
    EXPECT_EQ(outcomes[1].message, "stand-in exploded");
    EXPECT_EQ(outcomes[2].result, ModuleResult::Updated);
    ASSERT_TRUE(outcomes[2].after.has_value());
    EXPECT_EQ(outcomes[2].after->build, 120u);
    EXPECT_EQ(outcomes[3].result, ModuleResult::Current);
    EXPECT_EQ(recorder.finished, 4u);
}

// A stop asked for while the first module is written (one at a time) lets it end and begins no
// other; those are failed as not started.
TEST_F(RackRunner, AStopBeginsNoFurtherModule) {
    // With one job, 0x1D runs alone and sets the stop during its update. 0x20 and 0x30 are then
    // never begun, and module_finished comes only for 0x1D.
    const std::vector<ModuleOutcome> outcomes = run(targets({0x1D, 0x20, 0x30}), 1);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].result, ModuleResult::Updated);
    for (size_t i = 1; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].result, ModuleResult::Failed);
        EXPECT_EQ(outcomes[i].failed_step, STEP_NOT_STARTED);
        EXPECT_EQ(outcomes[i].code, qErrCancel);
    }
    EXPECT_EQ(recorder.finished, 1u);
}
