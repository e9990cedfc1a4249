// Waiting in tests on what they wait for, not on the clock: a condition looked at every
// millisecond or two until it holds or a short, explicit time-out passes.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// True as soon as condition() holds; false when it still does not after the time-out.
template <typename Condition>
bool becomes_true(Condition condition, std::chrono::milliseconds timeout = std::chrono::milliseconds{2000}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

}  // namespace test_support
