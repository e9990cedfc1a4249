// A simulated i.MX RT1050 boot ROM in serial download mode: commands in, answers out, the RAM it
// was given kept by address. Bytes arrive either as a UART stream or as HID reports; the answers
// are taken in the matching form. The caller serialises calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "BootRomSettings.h"
#include "MemoryImage.h"

namespace imx_boot_rom {

using TimePoint = std::chrono::steady_clock::time_point;

struct Jump {
    uint32_t address = 0;
    TimePoint at{};
};

class BootRom {
public:
    explicit BootRom(BootRomSettings settings = {});

    // --- UART: a byte stream each way ---
    void receive_serial(const uint8_t* bytes, size_t count, TimePoint now);
    std::vector<uint8_t> take_serial_output();

    // --- USB HID: one report at a time, id first ---
    void receive_report(const uint8_t* report, size_t length, TimePoint now);
    // The next input report (id 3 or 4, with its id), if one is due.
    std::optional<std::vector<uint8_t>> take_report();
    bool report_pending() const { return !answers_.empty(); }

    // What it was given: files, DCD and register writes, by address.
    const virtual_module::MemoryImage& memory() const { return memory_; }
    // Set once a jump into loaded memory succeeded; the ROM is silent from then on.
    const std::optional<Jump>& jump() const { return jump_; }
    const BootRomSettings& settings() const { return settings_; }
    BootRomFaults& faults() { return settings_.faults; }
    size_t commands_received() const { return commands_received_; }

private:
    struct Answer {
        bool security = false;  // the HAB status; otherwise a status or data
        std::vector<uint8_t> bytes;
    };
    enum class Phase { Command, FileData, DcdData, Stopped };

    void command(const uint8_t* bytes, TimePoint now);
    void data(const uint8_t* bytes, size_t count);
    void answer_security();
    void answer_word(uint32_t word);
    void answer_bytes(std::vector<uint8_t> bytes);
    uint32_t read_word(uint32_t address) const;

    BootRomSettings settings_;
    virtual_module::MemoryImage memory_;
    std::deque<Answer> answers_;
    Phase phase_ = Phase::Command;
    uint32_t data_address_ = 0;
    size_t data_expected_ = 0;
    size_t data_received_ = 0;
    std::vector<uint8_t> serial_pending_;  // a command not yet whole
    TimePoint last_serial_byte_{};
    std::optional<Jump> jump_;
    size_t commands_received_ = 0;
};

}  // namespace imx_boot_rom
