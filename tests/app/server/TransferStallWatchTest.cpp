// The stall rule of server requests: fewer than 1 KiB a second for 15 s in a row, counted from the
// last moment the transfer still moved enough, on a clock the test drives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "HTTPRequest.h"
#include "TransferStallWatch.h"

using namespace std::chrono_literals;

namespace {

using Clock = TransferStallWatch::Clock;
constexpr auto STEP = 250ms;  // libcurl reports at least about once a second; more often while bytes move

// The time (since the start) at which the watch first says stalled, feeding it the total that
// `moved` gives for each moment; -1 s when it never does within `horizon`.
std::chrono::milliseconds first_stall(const std::function<uint64_t(std::chrono::milliseconds)>& moved,
                                      std::chrono::milliseconds horizon = 60s) {
    const Clock::time_point start{};
    TransferStallWatch watch(HTTPRequest::STALL_BYTES_PER_SECOND, std::chrono::seconds(HTTPRequest::STALL_SECONDS),
                             start);
    for (std::chrono::milliseconds at = STEP; at <= horizon; at += STEP) {
        if (watch.stalled(start + at, moved(at))) return at;
    }
    return -1s;
}

}  // namespace

TEST(TransferStallWatch, GivesUpFifteenSecondsAfterTheTransferLastMovedEnough) {
    const struct {
        const char* what;
        std::function<uint64_t(std::chrono::milliseconds)> moved;
        std::chrono::milliseconds stalled_at;
    } cases[] = {
        {"silent from the start", [](auto) { return 0u; }, 15s},
        {"4 MiB at once, then silence", [](auto) { return uint64_t{4} << 20; }, 15250ms},
        {"half a megabyte a second for 5 s, then silence",
         [](auto at) { return uint64_t(std::min(at, std::chrono::milliseconds(5s)).count()) * 512; }, 20s},
        {"500 bytes a second throughout", [](auto at) { return uint64_t(at.count()) / 2; }, 15s},
        {"2 KiB a second throughout", [](auto at) { return uint64_t(at.count()) * 2; }, -1s},
        {"a burst, then 100 bytes a second",
         [](auto at) { return (uint64_t{1} << 20) + uint64_t(at.count()) / 10; }, 15250ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_stall(c.moved).count(), c.stalled_at.count()) << c.what;
    }
}
