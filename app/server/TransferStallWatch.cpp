#include "TransferStallWatch.h"

TransferStallWatch::TransferStallWatch(uint64_t bytes_per_second, std::chrono::seconds span,
                                       Clock::time_point started)
    : bytes_per_span_(bytes_per_second * static_cast<uint64_t>(span.count())), span_(span) {
    samples_.push_back({started, 0});
}

bool TransferStallWatch::stalled(Clock::time_point now, uint64_t total) {
    if (now - samples_.back().at >= SAMPLE_SPACING) {
        samples_.push_back({now, total});
    } else {
        samples_.back().total = total;
    }
    // The oldest sample kept is the last one at least a span old: the transfer is judged over the
    // whole span behind it.
    while (samples_.size() > 1 && now - samples_[1].at >= span_) samples_.pop_front();
    const Sample& oldest = samples_.front();
    return now - oldest.at >= span_ && total - oldest.total < bytes_per_span_;
}
