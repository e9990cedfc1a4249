/*
 * Runs a poll loop around a pseudo-terminal. start() turns SIGTERM and SIGINT into a signalfd and
 * opens the terminal and a view of its slave side; run() then repeats a cycle. In each cycle it
 * reads host bytes into inbound_, stamped with their wire arrival times, hands the due ones to the
 * loader and queues the loader's output in outbound_ with departure times. It then writes the due
 * bytes to the host and sleeps until the next one is due. inbound_free_ and outbound_free_ keep
 * each direction's bytes one after another, and a rate of 0 makes a byte due at once.
 */
#include "WireServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "SystemError.h"

namespace lpc_isp {

namespace {

constexpr unsigned BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit
// Bytes due within this much of each other go out together, so the loop does not wake for every
// byte; it delays an answer by at most this much.
constexpr auto WAKE_GRANULARITY = std::chrono::microseconds(200);
// A pseudo-terminal's master does not always report room again once the host reads.
constexpr auto BLOCKED_WRITE_RETRY = std::chrono::milliseconds(10);
constexpr auto IDLE_WAIT = std::chrono::seconds(1);
constexpr size_t READ_CHUNK = 4096;

void print_line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Any speed not listed gives 0, which turns wire time off.
uint32_t rate_of(speed_t speed) {
    switch (speed) {
        case B1200: return 1200;
        case B2400: return 2400;
        case B4800: return 4800;
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        case B230400: return 230400;
        case B460800: return 460800;
        default: return 0;
    }
}

}  // namespace

WireServer::WireServer(const Options& options, BootLoader& loader) : options_(options), loader_(loader) {}

void WireServer::start() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // The signals are blocked before the signalfd is made, so they are reported through it instead
    // of taking their default action.
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
        throw virtual_module::system_error("cannot block the stop signals");
    stop_signals_ = virtual_module::FileDescriptor(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!stop_signals_.valid()) throw virtual_module::system_error("cannot watch the stop signals");
    // With SIGPIPE ignored, a failing write returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    terminal_ = std::make_unique<virtual_module::PseudoTerminal>();
    // O_NOCTTY keeps the slave from becoming this process's controlling terminal.
    slave_view_ = virtual_module::FileDescriptor(::open(terminal_->path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_view_.valid()) throw virtual_module::system_error("cannot open " + terminal_->path());
    print_line("pty " + terminal_->path());
    print_line("ready");
}

// Gives 0 when wire time is off, when tcgetattr fails or when the speed is not in the table.
uint32_t WireServer::host_rate() const {
    if (!options_.wire_time) return 0;
    termios settings{};
    if (tcgetattr(slave_view_.get(), &settings) != 0) return 0;
    return rate_of(cfgetospeed(&settings));
}

// Ten bit times per byte: at 115200 that is 10^10 / 115200, or 86805 ns.
Clock::duration WireServer::byte_time(uint32_t rate) const {
    if (rate == 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1000000000ull * BITS_PER_BYTE / rate));
}

// Keeps one pending line per direction and prints it when a newline arrives. A carriage return
// shows as \r and other unprintable bytes as \xNN.
void WireServer::trace(const char* direction, uint8_t byte) {
    if (!options_.trace) return;
    std::string& line = direction[0] == '>' ? trace_in_ : trace_out_;
    if (byte == '\n') {
        std::fprintf(stderr, "%s %s\n", direction, line.c_str());
        line.clear();
    } else if (byte == '\r') {
        line += "\\r";
    } else if (byte >= 0x20 && byte < 0x7F) {
        line += static_cast<char>(byte);
    } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        line += hex;
    }
}

// Reads until a read gives nothing or fails. Each byte arrives one byte time after the later of
// now and the previous arrival: at 9600, three bytes read at t arrive at about t+1.04, t+2.08 and
// t+3.13 ms. The rate is captured at read time, so a later change does not retime bytes already
// queued.
void WireServer::read_host(Clock::time_point now) {
    uint32_t rate = host_rate();
    Clock::duration per_byte = byte_time(rate);
    uint8_t buffer[READ_CHUNK];
    for (;;) {
        ssize_t count = ::read(terminal_->fd(), buffer, sizeof buffer);
        if (count <= 0) return;
        for (ssize_t i = 0; i < count; ++i) {
            inbound_free_ = std::max(now, inbound_free_) + per_byte;
            inbound_.push_back({buffer[i], inbound_free_, rate});
        }
        bytes_from_host_ += static_cast<uint64_t>(count);
    }
}

void WireServer::deliver(Clock::time_point now) {
    while (!inbound_.empty() && inbound_.front().due <= now) {
        trace(">", inbound_.front().value);
        // The loader gets each byte's wire arrival time rather than the loop's now.
        loader_.receive(inbound_.front().value, inbound_.front().due, inbound_.front().rate);
        inbound_.pop_front();
    }
    // Answers go out at the loader's own rate once it has one.
    uint32_t rate = options_.wire_time ? loader_.line_rate() : 0;
    // When the loader has no rate, bytes are paced at the host's rate but tagged 0, so write_host
    // never drops them for a rate mismatch.
    Clock::duration per_byte = byte_time(rate != 0 ? rate : host_rate());
    const auto latency = std::chrono::milliseconds(options_.answer_latency_ms);
    for (const OutputByte& byte : loader_.take_output()) {
        // A byte leaves no earlier than its release time plus the latency, and one byte time after
        // the byte before it.
        outbound_free_ = std::max(byte.release + latency, outbound_free_) + per_byte;
        outbound_.push_back({byte.value, outbound_free_, rate});
    }
}

// Due bytes whose rate differs from the rate the host now listens at are dropped but still counted
// as sent. Matching bytes, and bytes tagged 0, go out in one write of up to 4096 bytes.
void WireServer::write_host(Clock::time_point now) {
    uint8_t buffer[READ_CHUNK];
    uint32_t listening = host_rate();
    while (!outbound_.empty() && outbound_.front().due <= now) {
        // A host listening at another rate than the byte was sent at does not get it.
        while (!outbound_.empty() && outbound_.front().due <= now && outbound_.front().rate != 0 &&
               outbound_.front().rate != listening) {
            trace("<", outbound_.front().value);
            outbound_.pop_front();
            ++bytes_to_host_;
        }
        size_t count = 0;
        while (count < outbound_.size() && count < sizeof buffer && outbound_[count].due <= now &&
               (outbound_[count].rate == 0 || outbound_[count].rate == listening)) {
            buffer[count] = outbound_[count].value;
            ++count;
        }
        // After the drop loop, a count of 0 means nothing due is left, so the outer test then ends
        // the loop.
        if (count == 0) continue;
        ssize_t written = ::write(terminal_->fd(), buffer, count);
        // Only the bytes actually written are popped, so a short write keeps the rest queued.
        if (written <= 0) return;  // full for now; tried again shortly
        for (ssize_t i = 0; i < written; ++i) {
            trace("<", outbound_.front().value);
            outbound_.pop_front();
        }
        bytes_to_host_ += static_cast<uint64_t>(written);
    }
}

int WireServer::run() {
    for (;;) {
        Clock::time_point now = Clock::now();
        read_host(now);
        deliver(now);
        write_host(now);

        Clock::time_point wake = now + IDLE_WAIT;
        if (!inbound_.empty()) wake = std::min(wake, inbound_.front().due);
        if (!outbound_.empty()) {
            // Bytes still due now could not be written: the host is not reading.
            Clock::time_point due = outbound_.front().due;
            // A front byte that is already due but still queued means the write was blocked, so it
            // is retried after BLOCKED_WRITE_RETRY.
            wake = std::min(wake, due > now ? due : now + BLOCKED_WRITE_RETRY);
        }
        wake = std::max(wake, now + WAKE_GRANULARITY);
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
        timespec timeout{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};

        pollfd watched[3] = {{terminal_->fd(), POLLIN, 0}, {stop_signals_.get(), POLLIN, 0}, {-1, 0, 0}};
        if (options_.exit_on_stdin_close) watched[2] = {STDIN_FILENO, POLLIN, 0};
        // The third slot holds fd -1 unless stdin is watched, and ppoll ignores it.
        int ready = ppoll(watched, 3, &timeout, nullptr);
        // EINTR only repeats the loop, while any other poll error ends with status 1.
        if (ready < 0 && errno != EINTR) return 1;
        if (watched[1].revents & POLLIN) return 0;
        if (watched[2].revents & (POLLIN | POLLHUP)) {
            char ignored[64];
            // Input on stdin is discarded, and end of file or a read error ends the run with
            // status 0.
            if (::read(STDIN_FILENO, ignored, sizeof ignored) <= 0) return 0;
        }
    }
}

}  // namespace lpc_isp
