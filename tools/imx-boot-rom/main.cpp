// imx-boot-rom: a simulated i.MX RT1050 boot ROM in serial download mode, served on a
// pseudo-terminal whose slave end a host opens as the ROM's UART.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "BootRom.h"
#include "BootRomDump.h"
#include "BootRomOptions.h"
#include "FileDescriptor.h"
#include "PseudoTerminal.h"
#include "WirePacer.h"

namespace {

constexpr int kExitFailure = 1;
// Largest single read from the pty; each read is further cut to what the incoming pacer allows.
constexpr size_t kReadChunk = 4096;

// Each line is flushed at once so a parent reading stdout through a pipe sees "pty PATH" and
// "ready" without waiting for the buffer to fill.
void print_line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int serve(const imx_boot_rom::BootRomOptions& options) {
    using namespace imx_boot_rom;
    using Clock = std::chrono::steady_clock;
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // The stop signals are blocked so they stay pending for the signalfd instead of taking their
    // default action; the loop then sees them as input on stop.
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    virtual_module::FileDescriptor stop(signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!stop.valid()) {
        std::perror("imx-boot-rom: signalfd");
        return kExitFailure;
    }

    // A reader of its output that has gone (it only waited for "ready") must not end it.
    signal(SIGPIPE, SIG_IGN);
    virtual_module::PseudoTerminal pty;
    BootRom rom(options.settings);
    WirePacer incoming(options.wire_time);
    WirePacer outgoing(options.wire_time);
    std::vector<uint8_t> pending;
    bool jump_reported = false;
    print_line("pty " + pty.path());
    print_line("ready");

    for (;;) {
        const auto now = Clock::now();
        // New ROM output is fetched only after the previous batch has gone out completely, which
        // keeps byte order; a partial write leaves the remainder in pending for the next turn.
        if (pending.empty()) pending = rom.take_serial_output();
        if (!pending.empty()) {
            // With pacing on, at most the accrued credit goes out: 300 pending bytes against an
            // allowance of 256 write 256 now and keep 44.
            const size_t count = std::min(outgoing.allowance(now), pending.size());
            const ssize_t written = count > 0 ? ::write(pty.fd(), pending.data(), count) : 0;
            if (written > 0) {
                outgoing.spend(static_cast<size_t>(written));
                pending.erase(pending.begin(), pending.begin() + written);
            }
        }
        // The jump line and the dump are produced once, on the first turn rom.jump() has a value.
        if (rom.jump() && !jump_reported) {
            jump_reported = true;
            char line[32];
            std::snprintf(line, sizeof line, "jump %08X", rom.jump()->address);
            print_line(line);
            if (options.dump) write_boot_rom_dump(*options.dump, rom);
        }

        // Throttled, the line is looked at again when the next byte may move.
        const size_t may_read = incoming.allowance(now);
        // Without read credit the pty is not watched for input and a 1 ms timeout brings the loop
        // back to recompute the allowance; otherwise poll waits indefinitely for a ready
        // descriptor.
        int timeout_ms = -1;
        short events = may_read > 0 ? POLLIN : 0;
        if (may_read == 0) timeout_ms = 1;
        if (!pending.empty()) {
            events |= POLLOUT;
            // While the outgoing pacer lacks a whole byte of credit, the wait is capped at 1 ms so
            // the write is retried soon.
            if (outgoing.next_byte_in().count() > 0) timeout_ms = 1;
        }
        // Positions are fixed: 0 is the signalfd, 1 the pty, 2 standard input only with
        // --exit-on-stdin-close, matching the checks below.
        std::vector<pollfd> watched{{stop.get(), POLLIN, 0}, {pty.fd(), events, 0}};
        if (options.exit_on_stdin_close) watched.push_back({STDIN_FILENO, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), timeout_ms) < 0) {
            if (errno == EINTR) continue;
            std::perror("imx-boot-rom: poll");
            return kExitFailure;
        }
        // The memory is written at the end too, so a test sees what a load left behind.
        const auto finish = [&] {
            if (options.dump) write_boot_rom_dump(*options.dump, rom);
            return 0;
        };
        // Any readiness of the signalfd ends serving; the queued signal is never read.
        if (watched[0].revents != 0) return finish();
        if (options.exit_on_stdin_close && watched[2].revents != 0) {
            char discard[256];
            // Input on stdin is discarded; only end of file or a read error ends the program.
            if (::read(STDIN_FILENO, discard, sizeof discard) <= 0) return finish();
        }
        if (watched[1].revents & POLLIN) {
            uint8_t buffer[kReadChunk];
            const ssize_t count = ::read(pty.fd(), buffer, std::min(sizeof buffer, may_read));
            if (count > 0) {
                incoming.spend(static_cast<size_t>(count));
                // The arrival time is taken after the read returns and passed to the ROM along
                // with the bytes.
                rom.receive_serial(buffer, static_cast<size_t>(count), Clock::now());
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace imx_boot_rom;
    const ParseResult parsed = parse_boot_rom_options(argc, argv);
    // A usage outcome (help or error) ends here with the status exit_for_usage gives; otherwise
    // the parse is read as options below.
    if (auto status = tool_options::exit_for_usage("imx-boot-rom", parsed, boot_rom_usage_text())) return *status;
    const BootRomOptions& options = std::get<BootRomOptions>(parsed);
    try {
        return serve(options);
    } catch (const std::exception& failure) {
        // Any std::exception escaping serve is reported on stderr and gives exit status 1.
        std::fprintf(stderr, "imx-boot-rom: %s\n", failure.what());
        return kExitFailure;
    }
}
