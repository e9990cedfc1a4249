// Searches for Ethernet modules take turns at the one port every module answers on: several
// programs (and several threads of one) that search at the same moment each hear their own
// module, round after round. Inside a network of the test's own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PrivateNetwork.h"
#include "VirtualModuleProcess.h"
#include "discover.h"
#include "discoverPlatform.h"
#include "discoverReplyTurn.h"
#include "qHandles.h"

using namespace test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t REPLY_PORT = 9889;

class DiscoveryTurn : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string problem = enter_private_network();
        if (!problem.empty()) GTEST_SKIP() << "no private network (" << problem << "): nothing may go out";
        add_veth_pair({"vm0", "10.77.0.1", "vm1", "10.77.0.2"});
    }
    void TearDown() override {
        discover_SetTurnWaits(shipped);
        qDiscovery_SetTurnNotice(nullptr, nullptr);
    }

    // Modules 1A2B3C01, 1A2B3C02, ... answering discovery in the private network.
    void start_modules(unsigned count) {
        for (unsigned i = 1; i <= count; ++i) {
            serials.push_back(0x1A2B3C00u + i);
            char serial[9];
            snprintf(serial, sizeof serial, "%08X", serials.back());
            modules.push_back(std::make_unique<VirtualModuleProcess>(
                std::vector<std::string>{"--tcp", "127.0.0.1:0", "--discovery", "vm0", "--serial", serial}));
        }
    }

    static bool finds(uint32_t serial) {
        qLinkSpecHandle spec(qDiscovery_FindModule(linkTypeTCPIP, serial, 0));
        return spec && spec->serialNumber == serial;
    }

    const DiscoverTurnWaits shipped = discover_GetTurnWaits();
    std::vector<uint32_t> serials;
    std::vector<std::unique_ptr<VirtualModuleProcess>> modules;
};

struct Notices {
    std::mutex mutex;
    std::vector<bool> going_ahead;

    static void record(unsigned, bool going_ahead, void* reference) {
        auto* self = static_cast<Notices*>(reference);
        std::lock_guard lock(self->mutex);
        self->going_ahead.push_back(going_ahead);
    }
};

}  // namespace

// Six programs started together, one per module, as an operator's script starts six updates:
// without turns, the last to open the answers' port takes every answer and the others find nothing.
TEST_F(DiscoveryTurn, ProgramsSearchingAtOnceEachFindTheirModule) {
    start_modules(6);
    constexpr int ROUNDS = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int start_line[2];
        ASSERT_EQ(pipe(start_line), 0);
        std::vector<pid_t> children;
        for (uint32_t serial : serials) {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(start_line[1]);
                char go;
                // Every child is released at the same moment: when the parent closes its end.
                (void)!read(start_line[0], &go, 1);
                _exit(finds(serial) ? 0 : 1);
            }
            children.push_back(child);
        }
        close(start_line[0]);
        close(start_line[1]);
        for (size_t i = 0; i < children.size(); ++i) {
            int status = 0;
            ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::hex << serials[i] << " was not found";
        }
    }
}

TEST_F(DiscoveryTurn, ThreadsOfOneProgramSearchingAtOnceEachFindTheirModule) {
    start_modules(4);
    std::atomic<int> found{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (uint32_t serial : serials) {
        threads.emplace_back([&, serial] {
            while (!go) std::this_thread::yield();
            if (finds(serial)) ++found;
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(found, 4);
}

// A turn held elsewhere is waited for, the wait is said once it grows long, and past the bound
// the search goes ahead (and says that too) rather than never; a turn given back ends the wait at once.
TEST_F(DiscoveryTurn, HeldTurnIsWaitedForBoundedlyAndTheWaitIsSaid) {
    start_modules(1);
    Notices notices;
    qDiscovery_SetTurnNotice(Notices::record, &notices);
    discover_SetTurnWaits({100ms, 400ms});

    int claim = discover_TryClaimReplyPort(REPLY_PORT);
    ASSERT_GE(claim, 0);
    EXPECT_EQ(discover_TryClaimReplyPort(REPLY_PORT), DISCOVER_CLAIM_BUSY) << "one holder at a time";
    auto started = Clock::now();
    EXPECT_TRUE(finds(serials[0]));
    EXPECT_GE(Clock::now() - started, 400ms);
    EXPECT_EQ(notices.going_ahead, (std::vector<bool>{false, true}));

    notices.going_ahead.clear();
    discover_SetTurnWaits({100ms, 5000ms});
    std::thread giving_back([&] {
        std::this_thread::sleep_for(300ms);
        discover_ReleaseReplyPort(claim);
    });
    started = Clock::now();
    EXPECT_TRUE(finds(serials[0]));
    EXPECT_LT(Clock::now() - started, 2000ms);
    giving_back.join();
    EXPECT_EQ(notices.going_ahead, (std::vector<bool>{false}));
}

// The claim is the kernel's: it ends with the program that held it, however that ended.
TEST_F(DiscoveryTurn, ClaimEndsWithAProgramThatWasKilled) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        bool claimed = discover_TryClaimReplyPort(REPLY_PORT) >= 0;
        (void)!write(ready[1], claimed ? "y" : "n", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    EXPECT_EQ(answer, 'y');
    EXPECT_EQ(discover_TryClaimReplyPort(REPLY_PORT), DISCOVER_CLAIM_BUSY);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    int claim = discover_TryClaimReplyPort(REPLY_PORT);
    EXPECT_GE(claim, 0);
    discover_ReleaseReplyPort(claim);
}
