#include "discoverReplyTurn.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>

#include "discover.h"
#include "discoverPlatform.h"
#include "qDebugging.h"
#include "qTime.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A search that ends at its first answer holds the port for milliseconds, one that hears nothing
// for the reply wait (2 s), the longest for the search limit (10 s): a few searches ahead of this
// one fit in the bound.
constexpr DiscoverTurnWaits SHIPPED_TURN_WAITS{milliseconds(2000), milliseconds(30000)};
// How often a claim held by another program is tried again; a little spread keeps waiting
// programs from trying in step.
constexpr int CLAIM_RETRY_MS = 10;
constexpr int CLAIM_RETRY_SPREAD_MS = 5;

std::atomic<long long> notice_after_ms{SHIPPED_TURN_WAITS.noticeAfter.count()};
std::atomic<long long> go_ahead_after_ms{SHIPPED_TURN_WAITS.goAheadAfter.count()};

void notice_on_standard_error(unsigned waited_ms, bool going_ahead, void*) {
    if (going_ahead) {
        fprintf(stderr,
                "Another module search on this host still runs after %u s; searching anyway, so either search "
                "may miss modules\n",
                waited_ms / 1000);
    } else {
        fprintf(stderr, "Waiting for another module search on this host to end (%u s so far)\n", waited_ms / 1000);
    }
}

struct TurnNotice {
    std::mutex mutex;
    qDiscoveryTurnNotice notice = notice_on_standard_error;
    void* reference = nullptr;
};

TurnNotice& turn_notice() {
    static TurnNotice* const instance = new TurnNotice;
    return *instance;
}

void say(unsigned waited_ms, bool going_ahead) {
    TurnNotice& registered = turn_notice();
    std::lock_guard<std::mutex> lock(registered.mutex);
    registered.notice(waited_ms, going_ahead, registered.reference);
}

// Searches of this process take turns here before they ask the host; a second search of the same
// process would otherwise spin on the host claim that its own sibling holds. (A flag under a
// mutex rather than a timed mutex: its waits are ones every thread checker understands.)
struct ProcessTurn {
    std::mutex mutex;
    std::condition_variable given_back;
    bool taken = false;

    bool take_until(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!given_back.wait_until(lock, deadline, [this] { return !taken; })) return false;
        taken = true;
        return true;
    }
    void give_back() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken = false;
        }
        given_back.notify_one();
    }
};

ProcessTurn& process_turn() {
    static ProcessTurn* const instance = new ProcessTurn;
    return *instance;
}

unsigned waited_since(Clock::time_point start) {
    return static_cast<unsigned>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

}  // namespace

DiscoverTurnWaits discover_GetTurnWaits() {
    return {milliseconds(notice_after_ms.load()), milliseconds(go_ahead_after_ms.load())};
}

void discover_SetTurnWaits(DiscoverTurnWaits waits) {
    notice_after_ms = waits.noticeAfter.count();
    go_ahead_after_ms = waits.goAheadAfter.count();
}

void qDiscovery_SetTurnNotice(qDiscoveryTurnNotice notice, void* reference) {
    TurnNotice& registered = turn_notice();
    std::lock_guard<std::mutex> lock(registered.mutex);
    registered.notice = notice != nullptr ? notice : notice_on_standard_error;
    registered.reference = notice != nullptr ? reference : nullptr;
}

DiscoverReplyTurn::DiscoverReplyTurn(uint16_t port) {
    const DiscoverTurnWaits waits = discover_GetTurnWaits();
    const Clock::time_point start = Clock::now();
    const Clock::time_point notice_at = start + waits.noticeAfter;
    const Clock::time_point give_up_at = start + waits.goAheadAfter;
    bool noticed = false;
    auto notice_when_due = [&] {
        if (!noticed && Clock::now() >= notice_at) {
            noticed = true;
            say(waited_since(start), false);
        }
    };

    heldInProcess = process_turn().take_until(std::min(notice_at, give_up_at));
    if (!heldInProcess) {
        notice_when_due();
        heldInProcess = process_turn().take_until(give_up_at);
    }

    thread_local std::minstd_rand spread(static_cast<unsigned>(qTime_GetMSTicks()));
    for (;;) {
        hostClaim = discover_TryClaimReplyPort(port);
        if (hostClaim >= 0) break;
        if (hostClaim == DISCOVER_CLAIM_UNAVAILABLE) {
            hostClaimExists = false;
            break;
        }
        if (Clock::now() >= give_up_at) break;
        notice_when_due();
        qTime_MSSleep(static_cast<uint64_t>(CLAIM_RETRY_MS + static_cast<int>(spread() % (CLAIM_RETRY_SPREAD_MS + 1))));
    }
    if (!held()) {
        qDebugging_Trace(qDEBUG_DISCOVERY, "no turn at reply port %u after %u ms; searching anyway", port,
                         waited_since(start));
        say(waited_since(start), true);
    }
}

DiscoverReplyTurn::~DiscoverReplyTurn() {
    discover_ReleaseReplyPort(hostClaim);
    if (heldInProcess) process_turn().give_back();
}
