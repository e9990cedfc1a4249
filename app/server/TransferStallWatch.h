// Tells when a transfer has stalled: fewer than a given number of bytes a second on average over
// a given span in a row. libcurl's own low-speed check averages its speed over a trailing window
// of several seconds, so after a fast start it begins counting only once that window has emptied
// (a transfer that stops half-way was given up after about 22 s, not 15); this watch counts from
// the last moment the transfer still moved enough.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

class TransferStallWatch {
public:
    using Clock = std::chrono::steady_clock;

    TransferStallWatch(uint64_t bytes_per_second, std::chrono::seconds span, Clock::time_point started);

    // Notes that `total` bytes have moved by `now` (a count that only grows); true when, over the
    // last span, fewer than bytes_per_second times the span moved.
    bool stalled(Clock::time_point now, uint64_t total);

private:
    struct Sample {
        Clock::time_point at;
        uint64_t total;
    };
    // Samples closer together than this are merged, so a fast transfer keeps a few hundred at most.
    static constexpr std::chrono::milliseconds SAMPLE_SPACING{100};

    uint64_t bytes_per_span_;
    Clock::duration span_;
    std::deque<Sample> samples_;
};
