/*
 * Simulates the boot ROM's serial download side. Bytes from a UART stream (receive_serial) or from
 * HID reports (receive_report) become 16-byte commands for command(). That method either queues
 * answers at once or opens a file or DCD data phase, which data() fills into the memory image.
 * Answers wait in answers_ as security or status entries: take_serial_output drains all of them as
 * one stream, while take_report hands them out one report at a time. phase_ is the shared state:
 * Command, a data phase tracked by data_address_, data_expected_ and data_received_, or Stopped
 * after a jump. The faults in settings_ can silence answers, replace the final file status or
 * refuse data past a byte count.
 */
#include "BootRom.h"

#include <algorithm>
#include <cstring>

namespace imx_boot_rom {

namespace {

// Room for the RAM a loader and its DCD may fill.
constexpr size_t kMemoryCapacity = 64u << 20;
constexpr size_t kRegisterBytes = 4;
// A command left half-received for this long is dropped: a host that probed the port with some
// other protocol first (a single "?" of an autobaud) must not shift every later 16-byte command.
constexpr auto kPartialCommandTimeout = std::chrono::milliseconds(100);

// Reads four bytes most significant first, so {0x12, 0x34, 0x56, 0x78} gives 0x12345678; four
// bytes must be readable.
uint32_t big_endian(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// The reverse order: 0x12345678 becomes {0x78, 0x56, 0x34, 0x12}, the order used both for answers
// and for register writes into memory.
std::vector<uint8_t> little_endian(uint32_t word) {
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
            static_cast<uint8_t>(word >> 24)};
}

}  // namespace

BootRom::BootRom(BootRomSettings settings) : settings_(settings), memory_(kMemoryCapacity) {}

// One chunk may hold the tail of a data phase followed by the next command, so the phase is
// re-checked for every step. A jump inside the chunk stops it and drops the bytes after it.
void BootRom::receive_serial(const uint8_t* bytes, size_t count, TimePoint now) {
    size_t used = 0;
    while (used < count) {
        if (phase_ == Phase::Stopped) return;
        if (phase_ == Phase::FileData || phase_ == Phase::DcdData) {
            // Bounded by what the data phase still expects, so the bytes after it go back to
            // command parsing. With 4 bytes outstanding and 20 received, 4 go to data() and the
            // other 16 form the next command.
            const size_t take = std::min(count - used, data_expected_ - data_received_);
            data(bytes + used, take);
            used += take;
            continue;
        }
        // The gap is measured from the previous byte, and only while a command is partly received.
        if (!serial_pending_.empty() && now - last_serial_byte_ >= kPartialCommandTimeout) serial_pending_.clear();
        last_serial_byte_ = now;
        serial_pending_.push_back(bytes[used++]);
        // The association is checked at four bytes, before a command could reach its 16.
        if (serial_pending_.size() == sizeof kAssociationBytes &&
            std::equal(serial_pending_.begin(), serial_pending_.end(), kAssociationBytes)) {
            // No command begins with the association's first byte, so four of them are one.
            if (!settings_.faults.silent) answer_bytes(serial_pending_);
            serial_pending_.clear();
        } else if (serial_pending_.size() == kCommandBytes) {
            // The moved-from vector is cleared so that the next loop step starts from an empty
            // buffer.
            std::vector<uint8_t> whole = std::move(serial_pending_);
            serial_pending_.clear();
            command(whole.data(), now);
        }
    }
}

std::vector<uint8_t> BootRom::take_serial_output() {
    std::vector<uint8_t> output;
    for (const Answer& answer : answers_) output.insert(output.end(), answer.bytes.begin(), answer.bytes.end());
    answers_.clear();
    return output;
}

// A command report needs its id plus all 16 command bytes, and anything after them is ignored. A
// data report counts only during a data phase and is cut to the bytes still expected, so padding
// after the end of a file is dropped. Every other report is ignored.
void BootRom::receive_report(const uint8_t* report, size_t length, TimePoint now) {
    if (length == 0 || phase_ == Phase::Stopped) return;
    if (report[0] == kCommandReport && length >= 1 + kCommandBytes) {
        command(report + 1, now);
    } else if (report[0] == kDataReport && (phase_ == Phase::FileData || phase_ == Phase::DcdData)) {
        data(report + 1, std::min(length - 1, data_expected_ - data_received_));
    }
}

// A security answer leaves whole as report 3. A status or data answer leaves in 64-byte slices as
// report 4: a 100-byte read goes out as 64 bytes, then as 36 bytes followed by 28 zeros. The
// answer is popped only once its last slice has gone.
std::optional<std::vector<uint8_t>> BootRom::take_report() {
    if (answers_.empty()) return std::nullopt;
    Answer& answer = answers_.front();
    std::vector<uint8_t> report;
    if (answer.security) {
        report.push_back(kSecurityReport);
        report.insert(report.end(), answer.bytes.begin(), answer.bytes.end());
        answers_.pop_front();
        return report;
    }
    // Status and data leave 64 bytes at a time, the last report padded with zeros.
    const size_t take = std::min(answer.bytes.size(), kStatusReportBytes);
    report.push_back(kStatusReport);
    report.insert(report.end(), answer.bytes.begin(), answer.bytes.begin() + static_cast<std::ptrdiff_t>(take));
    report.resize(1 + kStatusReportBytes, 0);
    answer.bytes.erase(answer.bytes.begin(), answer.bytes.begin() + static_cast<std::ptrdiff_t>(take));
    if (answer.bytes.empty()) answers_.pop_front();
    return report;
}

// Fields are taken at fixed offsets: type in bytes 0 and 1, address in 2 to 5, count in 7 to 10
// and value in 11 to 14. Bytes 6 and 15 are not read.
void BootRom::command(const uint8_t* bytes, TimePoint now) {
    ++commands_received_;
    const uint16_t type = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    const uint32_t address = big_endian(bytes + 2);
    const uint32_t count = big_endian(bytes + 7);
    const uint32_t value = big_endian(bytes + 11);
    switch (type) {
    case kErrorStatus:
        answer_security();
        answer_word(kNoError);
        return;
    case kReadRegister: {
        answer_security();
        std::vector<uint8_t> read;
        // A count of 0 reads one word, and a count that is not a multiple of four trims the last
        // word. For example, a count of 6 reads the words at address and address+4 and returns 4
        // bytes and then 2.
        const uint32_t length = count == 0 ? kRegisterBytes : count;
        for (uint32_t offset = 0; offset < length; offset += kRegisterBytes) {
            std::vector<uint8_t> word = little_endian(read_word(address + offset));
            read.insert(read.end(), word.begin(), word.begin() + std::min<uint32_t>(kRegisterBytes, length - offset));
        }
        answer_bytes(std::move(read));
        return;
    }
    case kWriteRegister:
        // The value is stored little-endian in the memory image before the answers are queued.
        memory_.write(address, little_endian(value));
        answer_security();
        answer_word(kWriteRegisterComplete);
        return;
    case kWriteFile:
    case kDcdWrite:
        // Nothing is answered until the data phase completes, and a count of 0 completes it at
        // once.
        phase_ = type == kWriteFile ? Phase::FileData : Phase::DcdData;
        data_address_ = address;
        data_expected_ = count;
        data_received_ = 0;
        if (count == 0) data(nullptr, 0);
        return;
    case kJumpAddress:
        answer_security();
        // The jump needs four readable bytes at the address. Otherwise an error is answered and
        // the ROM stays in command phase. On success only the security status is queued.
        if (!memory_.read(address, kRegisterBytes)) {
            answer_word(kErrorJumpNotLoaded);
            return;
        }
        jump_ = Jump{address, now};
        phase_ = Phase::Stopped;
        return;
    default:
        answer_security();
        answer_word(kErrorBadCommand);
        return;
    }
}

// A chunk that starts at or below talk_after_data_bytes is written whole, and the first chunk to
// cross that limit queues one error. Later chunks are not written, and the phase then ends without
// a status. With a limit of 1000, 1024-byte chunks and a 2048-byte file, the first chunk is stored
// and errors, and the second is dropped.
void BootRom::data(const uint8_t* bytes, size_t count) {
    const std::optional<size_t>& talk_after = settings_.faults.talk_after_data_bytes;
    const bool refused = talk_after && data_received_ > *talk_after;
    if (!refused && count > 0) memory_.write(data_address_ + static_cast<uint32_t>(data_received_), bytes, count);
    const size_t before = data_received_;
    data_received_ += count;
    if (talk_after && before <= *talk_after && data_received_ > *talk_after) {
        // The ROM reports a failed data phase at once, and ignores the rest of that file.
        answer_security();
        answer_word(kErrorDataRefused);
    }
    if (data_received_ < data_expected_) return;
    const bool file = phase_ == Phase::FileData;
    phase_ = Phase::Command;
    // Crossing the limit, in this chunk or earlier, suppresses the completion status.
    if (refused || (talk_after && data_received_ > *talk_after)) return;
    answer_security();
    // A file ends with the overridable final status, while a DCD ends with the register-write
    // status.
    answer_word(file ? settings_.faults.final_status.value_or(kFileComplete) : kWriteRegisterComplete);
}

void BootRom::answer_security() {
    if (settings_.faults.silent) return;
    answers_.push_back({true, little_endian(settings_.hab_closed ? kHabClosed : kHabOpen)});
}

void BootRom::answer_word(uint32_t word) { answer_bytes(little_endian(word)); }

void BootRom::answer_bytes(std::vector<uint8_t> bytes) {
    if (settings_.faults.silent) return;
    answers_.push_back({false, std::move(bytes)});
}

// The two fuse addresses are answered from settings whatever the memory holds. Any other address
// reads four bytes from the image, little-endian, and gives 0 when they cannot be read.
uint32_t BootRom::read_word(uint32_t address) const {
    if (address == kOcotpCfg0Address) return settings_.cfg0;
    if (address == kOcotpCfg1Address) return settings_.cfg1;
    const std::optional<std::vector<uint8_t>> bytes = memory_.read(address, kRegisterBytes);
    if (!bytes) return 0;
    return static_cast<uint32_t>((*bytes)[0]) | static_cast<uint32_t>((*bytes)[1]) << 8 |
           static_cast<uint32_t>((*bytes)[2]) << 16 | static_cast<uint32_t>((*bytes)[3]) << 24;
}

}  // namespace imx_boot_rom
