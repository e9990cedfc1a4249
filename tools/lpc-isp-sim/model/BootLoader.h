// The LPC17xx ROM boot loader's serial ISP dialogue as a model: bytes in with the time they
// arrived, bytes out with the time they may leave. No I/O; the program around it moves the bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "IspCodes.h"

namespace lpc_isp {

using Clock = std::chrono::steady_clock;

struct ChipIdentity {
    uint32_t part_id = LPC1768_PART_ID;
    unsigned boot_major = 4;
    unsigned boot_minor = 1;
    uint32_t serial_number[4] = {0x0A000001, 0x0B000002, 0x0C000003, 0x0D000004};
};

// A return code forced on one command letter: on every use, or only on its nth use (from 1).
struct ForcedCode {
    unsigned code = 0;
    unsigned occurrence = 0;  // 0: every time
};

struct Faults {
    bool silent_from_start = false;         // never answers, not even "Synchronized"
    std::set<char> silent_from_command;     // goes quiet once such a command line is complete
    std::set<unsigned> resend_checksums;    // the nth checksum the host sends (from 1) gets RESEND
    std::set<unsigned> bad_read_checksums;  // the nth checksum it sends itself is off by one
    std::map<char, ForcedCode> forced_codes;
    bool code_read_protection = false;
};

struct OutputByte {
    uint8_t value;
    Clock::time_point release;  // not before this
};

class BootLoader {
public:
    BootLoader(const ChipIdentity& identity, const Faults& faults, bool flash_timing);

    // One byte from the host that finished arriving at `now`, sent at `host_rate` (0: not known,
    // taken as right). The rate of the first "?" becomes the line's rate, and a byte sent at any
    // other rate is lost, as a UART's framing would lose it; "B" moves the line to a new rate.
    void receive(uint8_t byte, Clock::time_point now, uint32_t host_rate = 0);
    // Takes every byte produced so far, in order, each with the time it may leave.
    std::vector<OutputByte> take_output();

    const std::vector<uint8_t>& flash() const { return flash_; }
    const std::vector<uint8_t>& ram() const { return ram_; }
    bool started() const { return started_; }
    uint32_t start_address() const { return start_address_; }
    uint32_t requested_baud() const { return requested_baud_; }
    // The rate the loader listens and answers at; 0 until known.
    uint32_t line_rate() const { return line_rate_; }
    bool echo() const { return echo_; }

private:
    enum class Phase { Autobaud, Synchronizing, Crystal, Commands, WriteData, ReadAcknowledge, Started, Silent };

    void emit(const std::string& text);
    void answer(unsigned code);
    void line_complete(const std::string& line);
    void command(const std::string& line);
    void write_data_line(const std::string& line);
    void read_acknowledge(const std::string& line);
    void send_read_block();

    unsigned forced_code(char letter);
    bool in_ram(uint32_t address, uint32_t count) const;
    bool in_flash(uint32_t address, uint32_t count) const;
    bool readable(uint32_t address, uint32_t count) const { return in_ram(address, count) || in_flash(address, count); }
    uint8_t* memory_at(uint32_t address);
    static unsigned sector_of(uint32_t address);
    static uint32_t sector_start(unsigned sector);
    static uint32_t sector_size(unsigned sector);

    void do_unlock(const std::vector<std::string>& words);
    void do_baud(const std::vector<std::string>& words);
    void do_echo(const std::vector<std::string>& words);
    void do_write(const std::vector<std::string>& words);
    void do_read(const std::vector<std::string>& words);
    void do_prepare(const std::vector<std::string>& words);
    void do_copy(const std::vector<std::string>& words);
    void do_go(const std::vector<std::string>& words);
    void do_erase(const std::vector<std::string>& words);
    void do_blank_check(const std::vector<std::string>& words);
    void do_compare(const std::vector<std::string>& words);

    ChipIdentity identity_;
    Faults faults_;
    bool flash_timing_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;

    Phase phase_ = Phase::Autobaud;
    bool echo_ = true;
    bool unlocked_ = false;
    std::set<unsigned> prepared_;
    std::string line_;
    Clock::time_point now_{};
    Clock::time_point busy_until_{};  // answers wait for the flash
    std::vector<OutputByte> output_;
    std::map<char, unsigned> uses_;
    uint32_t requested_baud_ = 0;
    uint32_t line_rate_ = 0;
    uint32_t next_line_rate_ = 0;  // after "B", once its answer has gone out at the old rate
    bool started_ = false;
    uint32_t start_address_ = 0;

    // A transfer in progress: where it goes, what is left, the block being gathered or sent.
    uint32_t transfer_address_ = 0;
    uint32_t transfer_left_ = 0;
    std::vector<uint8_t> block_;
    unsigned block_lines_ = 0;
    bool block_damaged_ = false;
    unsigned checksums_received_ = 0;
    unsigned checksums_sent_ = 0;
};

}  // namespace lpc_isp
