// Moves bytes no faster than a UART would: credit accrues at the line rate and is spent per
// byte. Unused credit is capped, so an idle line does not turn into a long burst, but the cap
// leaves room for a late wake-up: a real line does not slow down when the CPU is busy.
#pragma once

#include <chrono>
#include <algorithm>
#include <cstddef>

namespace imx_boot_rom {

class WirePacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kBitsPerSecond = 115200.0;
    static constexpr double kBitsPerByte = 10.0;  // start bit, 8 data bits, stop bit
    static constexpr double kBurstBytes = 256.0;  // about 22 ms of the line

    explicit WirePacer(bool enabled) : enabled_(enabled) {}

    // How many bytes may move now; unlimited when pacing is off.
    size_t allowance(Clock::time_point now) {
        if (!enabled_) return static_cast<size_t>(-1);
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        credit_ = std::min(kBurstBytes, credit_ + elapsed * kBitsPerSecond / kBitsPerByte);
        return static_cast<size_t>(credit_);
    }
    void spend(size_t bytes) {
        if (enabled_) credit_ -= static_cast<double>(bytes);
    }
    // How long until one more byte may move.
    std::chrono::microseconds next_byte_in() const {
        if (!enabled_ || credit_ >= 1.0) return std::chrono::microseconds{0};
        return std::chrono::microseconds{static_cast<long>((1.0 - credit_) * kBitsPerByte * 1e6 / kBitsPerSecond) + 1};
    }

private:
    bool enabled_;
    double credit_ = 0.0;
    Clock::time_point last_ = Clock::now();
};

}  // namespace imx_boot_rom
