// Serves the boot-loader model on a pseudo-terminal. With wire time on, every byte takes 10 bit
// times at the rate the host set on its end of the terminal, in each direction on its own (a
// UART is full duplex): the model sees a byte only once it has arrived, and its answers leave
// one after the other at that pace.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "BootLoader.h"
#include "Options.h"
#include "PseudoTerminal.h"

namespace lpc_isp {

class WireServer {
public:
    WireServer(const Options& options, BootLoader& loader);

    // Creates the terminal and prints "pty PATH" and "ready"; throws std::runtime_error.
    void start();
    // Runs until a stop signal (or the end of standard input when asked); the exit status.
    int run();

    uint64_t bytes_from_host() const { return bytes_from_host_; }
    uint64_t bytes_to_host() const { return bytes_to_host_; }

private:
    struct TimedByte {
        uint8_t value;
        Clock::time_point due;
        uint32_t rate;  // the rate it was sent at; 0 when the wire has no time
    };

    uint32_t host_rate() const;
    Clock::duration byte_time(uint32_t rate) const;
    void read_host(Clock::time_point now);
    void deliver(Clock::time_point now);
    void write_host(Clock::time_point now);
    void trace(const char* direction, uint8_t byte);

    const Options& options_;
    BootLoader& loader_;
    std::unique_ptr<virtual_module::PseudoTerminal> terminal_;
    virtual_module::FileDescriptor slave_view_;  // to read the rate the host set
    virtual_module::FileDescriptor stop_signals_;
    std::deque<TimedByte> inbound_;     // read from the host, still on the wire
    std::deque<TimedByte> outbound_;    // from the model, leaving at wire pace
    Clock::time_point inbound_free_{};  // when the host-to-device wire is next idle
    Clock::time_point outbound_free_{};
    uint64_t bytes_from_host_ = 0;
    uint64_t bytes_to_host_ = 0;
    std::string trace_in_;
    std::string trace_out_;
};

}  // namespace lpc_isp
