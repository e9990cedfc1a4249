// The one sequence every way back to a restarted module follows: attempts numbered from 1 until
// one succeeds, the USB library's view of the bus renewed before every n-th, the last result kept.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Log.h"
#include "LogCapture.h"
#include "RestartReconnect.h"
#include "TextSearch.h"

using namespace std::chrono_literals;
using test_support::LogCapture;

namespace {

TEST(RestartReconnectRetry, StopsAtTheFirstSuccessAndRenewsTheBusViewBeforeEveryNthAttempt) {
    const struct {
        const char* what;
        ReconnectTimings timings;
        unsigned succeedsAt;  // 0: never
        std::vector<unsigned> expectedAttempts;
        qErr expected;
        size_t refreshes;
    } cases[] = {
        {"first attempt", {5, 1ms, true, 3}, 1, {1}, qErrNone, 0},
        {"after two renewals", {15, 1ms, false, 3}, 7, {1, 2, 3, 4, 5, 6, 7}, qErrNone, 2},
        {"never, the last failure kept", {4, 1ms, false, 2}, 0, {1, 2, 3, 4}, qErrTimeout, 2},
        {"never, the view kept", {3, 1ms, true, 0}, 0, {1, 2, 3}, qErrTimeout, 0},
        {"no attempt at all", {0, 1ms, true, 1}, 0, {}, qErrConnection, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(DEBUG_APP);
        std::vector<unsigned> attempts;
        const qErr result = RestartReconnect::Retry(c.timings, [&](unsigned attempt) {
            attempts.push_back(attempt);
            return attempt == c.succeedsAt ? qErrNone : qErrTimeout;
        });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(attempts, c.expectedAttempts);
        EXPECT_EQ(test_support::occurrences(log.text(), "Failed enumeration after 3 tries, refreshing libusb context.\n"), c.refreshes);
    }
}

// The pauses are what a restarting module is given to come back: each failure waits one, the last
// one only when the timings say so (lower bounds only: a loaded host may take longer).
TEST(RestartReconnectRetry, PausesAfterEachFailure) {
    for (const bool pauseAfterLast : {false, true}) {
        SCOPED_TRACE(pauseAfterLast);
        const ReconnectTimings timings{3, 40ms, pauseAfterLast, 0};
        const auto started = std::chrono::steady_clock::now();
        RestartReconnect::Retry(timings, [](unsigned) { return qErrNotFound; });
        EXPECT_GE(std::chrono::steady_clock::now() - started, pauseAfterLast ? 120ms : 80ms);
    }
}

// Between the attempts, a second apart, the module is looked for quickly and often: it is found as
// it appears, not at the next attempt.
TEST(RestartReconnectRetry, QuickLooksWithinThePausesFindTheModuleAsItAppears) {
    const ReconnectTimings timings{15, 1000ms, false, 3, 20ms};
    std::vector<unsigned> attempts;
    int looks = 0;
    const auto started = std::chrono::steady_clock::now();
    const qErr result = RestartReconnect::Retry(
        timings,
        [&](unsigned attempt) {
            attempts.push_back(attempt);
            return qErrNotFound;
        },
        [&] { return ++looks == 5; });
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result, qErrNone);
    EXPECT_EQ(attempts, std::vector<unsigned>{1});
    EXPECT_EQ(looks, 5);
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 900ms);
}

}  // namespace
