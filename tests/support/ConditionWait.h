// Waiting in tests on what they wait for, not on the clock: a condition looked at every
// millisecond or two until it holds or a short, explicit time-out passes.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>

namespace test_support {

constexpr std::chrono::milliseconds kDefaultWait{2000};
constexpr std::chrono::milliseconds kDefaultLookEvery{1};

// True as soon as condition() holds; false when it still does not after the time-out. A condition
// that costs something to look at (a file to read, a connection to try) gives a longer `every`.
template <typename Condition>
bool becomes_true(Condition condition, std::chrono::milliseconds timeout = kDefaultWait,
                  std::chrono::milliseconds every = kDefaultLookEvery) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// What attempt() gives (a std::optional) as soon as it gives something; nothing when it still
// gives nothing after the time-out.
template <typename Attempt>
std::invoke_result_t<Attempt&> value_within(Attempt attempt, std::chrono::milliseconds timeout = kDefaultWait,
                                            std::chrono::milliseconds every = kDefaultLookEvery) {
    std::invoke_result_t<Attempt&> value;
    becomes_true([&] { return static_cast<bool>(value = attempt()); }, timeout, every);
    return value;
}

// True once value() has stayed the same for `quiet` (what it counts has come to rest: a peer
// that stopped taking bytes, files that stopped appearing); false when it still moves after the
// time-out.
template <typename Value>
bool comes_to_rest(Value value, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout = kDefaultWait,
                   std::chrono::milliseconds every = kDefaultLookEvery) {
    auto last = value();
    auto unchanged_since = std::chrono::steady_clock::now();
    return becomes_true(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            auto current = value();
            if (current != last) {
                last = current;
                unchanged_since = now;
            }
            return now - unchanged_since >= quiet;
        },
        timeout, every);
}

}  // namespace test_support
