/*
 * Models the chip side of the ISP dialogue as a phase machine that is fed one byte at a time.
 * receive drops bytes sent at the wrong line rate, handles autobaud, echoes bytes and gathers
 * lines, and line_complete passes each finished line to the handler for the current phase. Command
 * lines are split into words, checked against the injected faults, and dispatched to one do_
 * method per letter; each method checks its parameters in a fixed order and answers a decimal
 * return code. Write and read transfers switch to their own phases, which exchange uuencoded lines
 * and a checksum every 20 lines until the byte count is used up. Every answer is queued with a
 * release time, which erase and copy push later when flash timing is on, and take_output drains
 * the queue.
 */
#include "BootLoader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <utility>

#include "Uuencode.h"

namespace lpc_isp {

namespace {

// Splits on any whitespace, so repeated or leading spaces produce no empty words.
std::vector<std::string> split_words(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word) words.push_back(word);
    return words;
}

// Parameters are decimal numbers; anything else is a parameter error.
bool parse_number(const std::string& text, uint32_t& value) {
    // The ten-digit limit keeps strtoull within range; "4294967296" passes the digit check and is
    // then refused by the 32-bit bound below.
    if (text.empty() || text.size() > 10) return false;
    for (char c : text) {
        // Signs, hexadecimal and embedded spaces all fail here.
        if (c < '0' || c > '9') return false;
    }
    unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (parsed > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

// The numbers after the command letter; false unless there are exactly `count` of them.
bool parse_numbers(const std::vector<std::string>& words, size_t count, std::vector<uint32_t>& values) {
    // words[0] is the command letter, so "W 268436480 4" with count 2 needs three words; a missing
    // or extra number fails.
    if (words.size() != count + 1) return false;
    values.resize(count);
    for (size_t i = 0; i < count; ++i) {
        if (!parse_number(words[i + 1], values[i])) return false;
    }
    return true;
}

// A copy accepts only these exact sizes, so 768 is refused even though it is a whole number of
// pages.
bool listed_copy_size(uint32_t count) {
    return std::find(std::begin(COPY_SIZES), std::end(COPY_SIZES), count) != std::end(COPY_SIZES);
}

constexpr uint32_t LISTED_BAUD_RATES[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

}  // namespace

// Flash starts fully erased and RAM starts zeroed; a loader that is silent from the start ignores
// even the first "?".
BootLoader::BootLoader(const ChipIdentity& identity, const Faults& faults, bool flash_timing)
    : identity_(identity), faults_(faults), flash_timing_(flash_timing), flash_(FLASH_SIZE, ERASED), ram_(RAM_SIZE, 0) {
    if (faults_.silent_from_start) phase_ = Phase::Silent;
}

std::vector<OutputByte> BootLoader::take_output() { return std::exchange(output_, {}); }

// Every byte of one text shares a release time: the later of the current arrival time and the end
// of any simulated flash work.
void BootLoader::emit(const std::string& text) {
    Clock::time_point release = std::max(now_, busy_until_);
    for (char c : text) output_.push_back({static_cast<uint8_t>(c), release});
}

// For example, code 0 goes out as "0\r\n".
void BootLoader::answer(unsigned code) { emit(std::to_string(code) + LINE_END); }

void BootLoader::receive(uint8_t byte, Clock::time_point now, uint32_t host_rate) {
    now_ = now;
    // A rate set by "B" takes effect on the next byte received, after the answer has been queued
    // at the old rate, so every byte after that answer must arrive at the new rate.
    if (next_line_rate_ != 0) line_rate_ = std::exchange(next_line_rate_, 0);
    if (line_rate_ != 0 && host_rate != 0 && host_rate != line_rate_) return;
    switch (phase_) {
        case Phase::Silent:
        case Phase::Started: return;
        case Phase::Autobaud:
            // Only the autobaud character is understood until the rate is known.
            if (byte == static_cast<uint8_t>(AUTOBAUD_REQUEST[0])) {
                // The rate of the "?" becomes the line's rate; a host_rate of 0 leaves the rate
                // unknown, and every later byte is then accepted.
                line_rate_ = host_rate;
                emit(std::string(SYNCHRONIZED) + LINE_END);
                phase_ = Phase::Synchronizing;
                line_.clear();
            }
            return;
        default: break;
    }
    // Every byte in the line phases is echoed, including data and checksum lines, and the echo is
    // queued before any answer that the byte's line triggers.
    if (echo_) emit(std::string(1, static_cast<char>(byte)));
    if (byte == '\n') {
        std::string line = std::exchange(line_, {});
        // Bytes past MAX_LINE are dropped, but the line still ends at the newline.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line_complete(line);
    } else if (line_.size() < MAX_LINE) {
        line_ += static_cast<char>(byte);
    }
}

void BootLoader::line_complete(const std::string& line) {
    switch (phase_) {
        case Phase::Synchronizing:
            // The host must send back "Synchronized" exactly; anything else restarts autobaud.
            if (line == SYNCHRONIZED) {
                emit(std::string(OK) + LINE_END);
                phase_ = Phase::Crystal;
            } else {
                phase_ = Phase::Autobaud;
            }
            return;
        case Phase::Crystal: {
            uint32_t kilohertz = 0;
            // Any positive decimal is accepted as the crystal frequency, and the value is not
            // kept.
            if (parse_number(line, kilohertz) && kilohertz > 0) {
                emit(std::string(OK) + LINE_END);
                phase_ = Phase::Commands;
            } else {
                phase_ = Phase::Autobaud;
            }
            return;
        }
        case Phase::Commands: command(line); return;
        case Phase::WriteData: write_data_line(line); return;
        case Phase::ReadAcknowledge: read_acknowledge(line); return;
        default: return;
    }
}

unsigned BootLoader::forced_code(char letter) {
    auto forced = faults_.forced_codes.find(letter);
    if (forced == faults_.forced_codes.end()) return CMD_SUCCESS;
    // uses_ has already been incremented by command, so occurrence 1 matches the first use of the
    // letter.
    if (forced->second.occurrence != 0 && forced->second.occurrence != uses_[letter]) return CMD_SUCCESS;
    return forced->second.code;
}

void BootLoader::command(const std::string& line) {
    std::vector<std::string> words = split_words(line);
    // A blank line gets no answer at all.
    if (words.empty()) return;
    if (words[0].size() != 1) {
        answer(INVALID_COMMAND);
        return;
    }
    char letter = words[0][0];
    // Every single-letter line is counted, including unknown letters and lines with bad
    // parameters.
    ++uses_[letter];
    if (faults_.silent_from_command.count(letter) != 0) {
        phase_ = Phase::Silent;
        return;
    }
    // A forced code replaces every other check, even for a malformed parameter list.
    if (unsigned code = forced_code(letter); code != CMD_SUCCESS) {
        answer(code);
        return;
    }
    std::vector<uint32_t> values;
    switch (letter) {
        case 'U': do_unlock(words); break;
        case 'B': do_baud(words); break;
        case 'A': do_echo(words); break;
        case 'W': do_write(words); break;
        case 'R': do_read(words); break;
        case 'P': do_prepare(words); break;
        case 'C': do_copy(words); break;
        case 'G': do_go(words); break;
        case 'E': do_erase(words); break;
        case 'I': do_blank_check(words); break;
        case 'M': do_compare(words); break;
        case 'J':
            if (words.size() != 1) return answer(PARAM_ERROR);
            answer(CMD_SUCCESS);
            emit(std::to_string(identity_.part_id) + LINE_END);
            break;
        case 'K':
            if (words.size() != 1) return answer(PARAM_ERROR);
            answer(CMD_SUCCESS);
            emit(std::to_string(identity_.boot_major) + LINE_END + std::to_string(identity_.boot_minor) + LINE_END);
            break;
        case 'N':
            if (words.size() != 1) return answer(PARAM_ERROR);
            answer(CMD_SUCCESS);
            for (uint32_t word : identity_.serial_number) emit(std::to_string(word) + LINE_END);
            break;
        default: answer(INVALID_COMMAND);
    }
}

void BootLoader::do_unlock(const std::vector<std::string>& words) {
    std::vector<uint32_t> values;
    if (!parse_numbers(words, 1, values)) return answer(PARAM_ERROR);
    // Once unlocked, the loader stays unlocked; write, erase, copy and go check this flag, while
    // read, prepare, blank check and compare do not.
    if (values[0] != UNLOCK_CODE) return answer(INVALID_CODE);
    unlocked_ = true;
    answer(CMD_SUCCESS);
}

void BootLoader::do_baud(const std::vector<std::string>& words) {
    std::vector<uint32_t> values;
    if (!parse_numbers(words, 2, values)) return answer(PARAM_ERROR);
    if (std::find(std::begin(LISTED_BAUD_RATES), std::end(LISTED_BAUD_RATES), values[0]) ==
        std::end(LISTED_BAUD_RATES)) {
        return answer(INVALID_BAUD_RATE);
    }
    if (values[1] != 1 && values[1] != 2) return answer(INVALID_STOP_BIT);
    requested_baud_ = values[0];
    // When no line rate is known yet, the request is only recorded and the line keeps accepting
    // any rate.
    if (line_rate_ != 0) next_line_rate_ = values[0];
    answer(CMD_SUCCESS);
}

void BootLoader::do_echo(const std::vector<std::string>& words) {
    std::vector<uint32_t> values;
    if (!parse_numbers(words, 1, values) || values[0] > 1) return answer(PARAM_ERROR);
    echo_ = values[0] == 1;
    answer(CMD_SUCCESS);
}

void BootLoader::do_write(const std::vector<std::string>& words) {
    std::vector<uint32_t> values;
    if (!parse_numbers(words, 2, values)) return answer(PARAM_ERROR);
    if (!unlocked_) return answer(CMD_LOCKED);
    uint32_t address = values[0];
    uint32_t count = values[1];
    // Checks run in this order, so "W 268435712 4" is in RAM but below the reserved 0x200 bytes
    // and gets ADDR_ERROR only after the mapping check.
    if (address % 4 != 0) return answer(ADDR_ERROR);
    if (count % 4 != 0) return answer(COUNT_ERROR);
    if (!in_ram(address, count)) return answer(ADDR_NOT_MAPPED);
    if (address < RAM_BASE + RAM_RESERVED) return answer(ADDR_ERROR);
    answer(CMD_SUCCESS);
    // A zero count is answered with success and stays in the command phase.
    if (count == 0) return;
    transfer_address_ = address;
    transfer_left_ = count;
    block_.clear();
    block_lines_ = 0;
    block_damaged_ = false;
    phase_ = Phase::WriteData;
}

void BootLoader::write_data_line(const std::string& line) {
    // A checksum line is due after 20 data lines or once the block covers what is left. For a
    // 100-byte write, lines of 45, 45 and 10 bytes fill the block, and the fourth line is read as
    // the checksum.
    bool checksum_due = block_lines_ == LINES_PER_CHECKSUM || block_.size() >= transfer_left_;
    if (!checksum_due) {
        auto bytes = uu_decode_line(line);
        if (!bytes || bytes->empty() || bytes->size() > BYTES_PER_LINE) {
            // A damaged line adds no bytes but still counts toward the 20, so the block fails its
            // checksum and is answered RESEND.
            block_damaged_ = true;
        } else {
            block_.insert(block_.end(), bytes->begin(), bytes->end());
        }
        ++block_lines_;
        return;
    }
    ++checksums_received_;
    uint32_t checksum = 0;
    bool numeric = parse_number(line, checksum);
    // The checksum is the plain byte sum, which wraps modulo 2^32.
    uint32_t actual = std::accumulate(block_.begin(), block_.end(), 0u);
    // A block larger than the bytes left is refused. The resend fault counts checksums over all
    // write transfers, not per transfer.
    bool good = numeric && !block_damaged_ && block_.size() <= transfer_left_ && checksum == actual &&
                faults_.resend_checksums.count(checksums_received_) == 0;
    if (good) {
        std::copy(block_.begin(), block_.end(), memory_at(transfer_address_));
        transfer_address_ += static_cast<uint32_t>(block_.size());
        transfer_left_ -= static_cast<uint32_t>(block_.size());
        emit(std::string(OK) + LINE_END);
    } else {
        // On RESEND, the address and the remaining count stay where they were, so the host sends
        // the same block again.
        emit(std::string(RESEND) + LINE_END);
    }
    block_.clear();
    block_lines_ = 0;
    block_damaged_ = false;
    if (transfer_left_ == 0) phase_ = Phase::Commands;
}

void BootLoader::do_read(const std::vector<std::string>& words) {
    std::vector<uint32_t> values;
    if (!parse_numbers(words, 2, values)) return answer(PARAM_ERROR);
    uint32_t address = values[0];
    uint32_t count = values[1];
    if (address % 4 != 0) return answer(ADDR_ERROR);
    if (count % 4 != 0) return answer(COUNT_ERROR);
    if (!readable(address, count)) return answer(ADDR_NOT_MAPPED);
    // Read protection is checked only after the parameters and the mapping, so a bad address still
    // gets its own code.
    if (faults_.code_read_protection) return answer(CODE_READ_PROTECTION_ENABLED);
    answer(CMD_SUCCESS);
    if (count == 0) return;
    transfer_address_ = address;
    transfer_left_ = count;
    send_read_block();
}

void BootLoader::send_read_block() {
    // A block holds at most 900 bytes. Reading 1000 bytes sends 20 lines and a checksum, then
    // after OK sends lines of 45, 45 and 10 bytes and a checksum.
    uint32_t length = std::min<uint32_t>(transfer_left_, BYTES_PER_LINE * LINES_PER_CHECKSUM);
    const uint8_t* data = memory_at(transfer_address_);
    for (uint32_t offset = 0; offset < length; offset += BYTES_PER_LINE) {
        emit(uu_encode_line(data + offset, std::min<uint32_t>(BYTES_PER_LINE, length - offset)) + LINE_END);
    }
    uint32_t checksum = std::accumulate(data, data + length, 0u);
    // checksums_sent_ also counts repeated blocks, so a fault on the first checksum corrupts only
    // the first send, and the repeat after RESEND is correct.
    if (faults_.bad_read_checksums.count(++checksums_sent_) != 0) ++checksum;
    emit(std::to_string(checksum) + LINE_END);
    phase_ = Phase::ReadAcknowledge;
}

void BootLoader::read_acknowledge(const std::string& line) {
    if (line == RESEND) {
        send_read_block();
        return;
    }
    if (line != OK) {
        phase_ = Phase::Commands;  // the host gave up on the transfer
        return;
    }
    // This recomputes the length of the block just sent, since send_read_block does not move the
    // address.
    uint32_t length = std::min<uint32_t>(transfer_left_, BYTES_PER_LINE * LINES_PER_CHECKSUM);
    transfer_address_ += length;
    transfer_left_ -= length;
    if (transfer_left_ == 0) {
        phase_ = Phase::Commands;
    } else {
        send_read_block();
    }
}

void BootLoader::do_prepare(const std::vector<std::string>& words) {
    std::vector<uint32_t> values;
    if (!parse_numbers(words, 2, values)) return answer(PARAM_ERROR);
    if (values[0] > values[1] || values[1] >= SECTOR_COUNT) return answer(INVALID_SECTOR);
    // The range is inclusive: "P 3 5" prepares sectors 3, 4 and 5. Prepared sectors build up until
    // the next erase or copy.
    for (uint32_t sector = values[0]; sector <= values[1]; ++sector) prepared_.insert(sector);
    answer(CMD_SUCCESS);
}

void BootLoader::do_erase(const std::vector<std::string>& words) {
    std::vector<uint32_t> values;
    if (!parse_numbers(words, 2, values)) return answer(PARAM_ERROR);
    if (!unlocked_) return answer(CMD_LOCKED);
    if (values[0] > values[1] || values[1] >= SECTOR_COUNT) return answer(INVALID_SECTOR);
    for (uint32_t sector = values[0]; sector <= values[1]; ++sector) {
        if (prepared_.count(sector) == 0) return answer(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
    }
    // With read protection, only the whole-chip range "E 0 29" is accepted.
    if (faults_.code_read_protection && (values[0] != 0 || values[1] != SECTOR_COUNT - 1)) {
        return answer(CODE_READ_PROTECTION_ENABLED);
    }
    for (uint32_t sector = values[0]; sector <= values[1]; ++sector) {
        std::fill_n(flash_.begin() + sector_start(sector), sector_size(sector), ERASED);
    }
    // Every erase or copy clears all prepared sectors, so each needs a fresh prepare.
    prepared_.clear();
    if (flash_timing_) {
        // The simulated time starts after any earlier flash work. For example, "E 0 29" adds 3000
        // ms, and its own success code is delayed by that much because the answer is queued
        // afterwards.
        busy_until_ =
            std::max(now_, busy_until_) + std::chrono::milliseconds(SECTOR_ERASE_MS * (values[1] - values[0] + 1));
    }
    answer(CMD_SUCCESS);
}

void BootLoader::do_copy(const std::vector<std::string>& words) {
    std::vector<uint32_t> values;
    if (!parse_numbers(words, 3, values)) return answer(PARAM_ERROR);
    if (!unlocked_) return answer(CMD_LOCKED);
    uint32_t destination = values[0], source = values[1], count = values[2];
    if (destination % FLASH_PAGE != 0) return answer(DST_ADDR_ERROR);
    if (source % 4 != 0) return answer(SRC_ADDR_ERROR);
    if (!listed_copy_size(count)) return answer(COUNT_ERROR);
    if (!in_flash(destination, count)) return answer(DST_ADDR_NOT_MAPPED);
    if (!in_ram(source, count)) return answer(SRC_ADDR_NOT_MAPPED);
    // Every sector that the destination range touches must be prepared. For example, 3840 with 512
    // bytes ends at 4351, so sectors 0 and 1 are both needed.
    for (unsigned sector = sector_of(destination); sector <= sector_of(destination + count - 1); ++sector) {
        if (prepared_.count(sector) == 0) return answer(SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION);
    }
    if (faults_.code_read_protection && sector_of(destination) == 0) return answer(CODE_READ_PROTECTION_ENABLED);
    // Programming can only clear bits: a page that was not erased keeps its zeros.
    const uint8_t* from = memory_at(source);
    uint8_t* to = memory_at(destination);
    for (uint32_t i = 0; i < count; ++i) to[i] &= from[i];
    prepared_.clear();
    if (flash_timing_) {
        // Programming costs 1000 µs per 256-byte page, so copying 512 bytes adds 2000 µs.
        busy_until_ = std::max(now_, busy_until_) + std::chrono::microseconds(PAGE_PROGRAM_US * (count / FLASH_PAGE));
    }
    answer(CMD_SUCCESS);
}

void BootLoader::do_go(const std::vector<std::string>& words) {
    if (words.size() != 3) return answer(PARAM_ERROR);
    uint32_t address = 0;
    if (!parse_number(words[1], address)) return answer(PARAM_ERROR);
    if (!unlocked_) return answer(CMD_LOCKED);
    if (words[2] != "T") return answer(PARAM_ERROR);  // a Cortex-M3 has no ARM mode
    // The address only has to be readable, in flash or RAM. Once started, the loader ignores every
    // further byte.
    if (!readable(address, 2)) return answer(ADDR_NOT_MAPPED);
    answer(CMD_SUCCESS);
    started_ = true;
    start_address_ = address;
    phase_ = Phase::Started;
}

void BootLoader::do_blank_check(const std::vector<std::string>& words) {
    std::vector<uint32_t> values;
    if (!parse_numbers(words, 2, values)) return answer(PARAM_ERROR);
    if (values[0] > values[1] || values[1] >= SECTOR_COUNT) return answer(INVALID_SECTOR);
    uint32_t begin = sector_start(values[0]);
    uint32_t end = sector_start(values[1]) + sector_size(values[1]);
    // Scans whole 4-byte words and reports the first word that is not blank: its flash offset,
    // then its value read little-endian. Bytes 01 02 03 04 report 67305985.
    for (uint32_t address = begin; address < end; address += 4) {
        if (flash_[address] != ERASED || flash_[address + 1] != ERASED || flash_[address + 2] != ERASED ||
            flash_[address + 3] != ERASED) {
            uint32_t word = flash_[address] | flash_[address + 1] << 8 | flash_[address + 2] << 16 |
                            static_cast<uint32_t>(flash_[address + 3]) << 24;
            answer(SECTOR_NOT_BLANK);
            emit(std::to_string(address) + LINE_END + std::to_string(word) + LINE_END);
            return;
        }
    }
    answer(CMD_SUCCESS);
}

void BootLoader::do_compare(const std::vector<std::string>& words) {
    std::vector<uint32_t> values;
    if (!parse_numbers(words, 3, values)) return answer(PARAM_ERROR);
    uint32_t first = values[0], second = values[1], count = values[2];
    if (first % 4 != 0 || second % 4 != 0) return answer(ADDR_ERROR);
    if (count % 4 != 0) return answer(COUNT_ERROR);
    if (!readable(first, count) || !readable(second, count)) return answer(ADDR_NOT_MAPPED);
    if (faults_.code_read_protection) return answer(CODE_READ_PROTECTION_ENABLED);
    const uint8_t* a = memory_at(first);
    const uint8_t* b = memory_at(second);
    // Either range may be in flash or RAM. The reported offset is the first differing byte rounded
    // down to a word, so a difference at byte 6 reports 4.
    for (uint32_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) {
            answer(COMPARE_ERROR);
            emit(std::to_string(i & ~3u) + LINE_END);
            return;
        }
    }
    answer(CMD_SUCCESS);
}

bool BootLoader::in_ram(uint32_t address, uint32_t count) const {
    // Works on offsets instead of address + count so that nothing overflows. 0x10007FFC with count
    // 4 fits exactly, while count 8 does not.
    return address >= RAM_BASE && address - RAM_BASE <= RAM_SIZE && count <= RAM_SIZE - (address - RAM_BASE);
}

bool BootLoader::in_flash(uint32_t address, uint32_t count) const {
    // RAM addresses wrap to a huge unsigned offset here and fail the bound.
    return address - FLASH_BASE <= FLASH_SIZE && count <= FLASH_SIZE - (address - FLASH_BASE);
}

uint8_t* BootLoader::memory_at(uint32_t address) {
    // Any address below RAM_BASE is treated as flash; callers must have checked the range first.
    if (address >= RAM_BASE) return ram_.data() + (address - RAM_BASE);
    return flash_.data() + (address - FLASH_BASE);
}

unsigned BootLoader::sector_of(uint32_t address) {
    // 65536 is the first byte of sector 16, and 98304 lies in sector 17.
    if (address < SMALL_SECTORS * SMALL_SECTOR_SIZE) return address / SMALL_SECTOR_SIZE;
    return SMALL_SECTORS + (address - SMALL_SECTORS * SMALL_SECTOR_SIZE) / LARGE_SECTOR_SIZE;
}

uint32_t BootLoader::sector_start(unsigned sector) {
    if (sector < SMALL_SECTORS) return sector * SMALL_SECTOR_SIZE;
    // Sector 29 starts at 491520 and ends exactly at FLASH_SIZE.
    return SMALL_SECTORS * SMALL_SECTOR_SIZE + (sector - SMALL_SECTORS) * LARGE_SECTOR_SIZE;
}

uint32_t BootLoader::sector_size(unsigned sector) {
    return sector < SMALL_SECTORS ? SMALL_SECTOR_SIZE : LARGE_SECTOR_SIZE;
}

}  // namespace lpc_isp
