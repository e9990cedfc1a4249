/*
 * Drives an LPC17xx boot ROM's serial in-system-programming dialogue over a qStream serial port.
 * Connect opens the port and Sync performs the opening handshake. Each command method then formats
 * one text command, sends it through SendCommand and judges the decimal return code that GetLine
 * reads back. When the echo flag is set, every sent line comes back first and GetEcho consumes it,
 * leaving the final LF for the next read to skip; SetEcho keeps that flag in step with the ROM.
 * Write and Read move data as uuencoded lines grouped in blocks, each closed by a decimal checksum
 * line and answered with OK or RESEND.
 */
#include "NXPSerial.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Log.h"
#include "qStreamserial.h"
#include "qTime.h"

// Flash sectors as start, size and number: sixteen of 0x1000 bytes, then fourteen of 0x8000 up to
// 0x80000. The closing record's size of 0 ends SectorFromAddress's scan.
const NXPFlashSector NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},  {0x04000, 0x1000, 4},
    {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},  {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},
    {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11}, {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14},
    {0x0F000, 0x1000, 15}, {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23}, {0x50000, 0x8000, 24},
    {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27}, {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29},
    {0xFFFFFFFF, 0, 30},
};

// Indexed by the ROM's return code; the entry at MAX_ERROR, the last one, names any code the table
// does not hold.
const char* const NXPSerialClass::ERROR_TEXT[NXPSerialClass::MAX_ERROR + 1] = {
    "CMD_SUCCESS",                              // 0
    "INVALID_COMMAND",                          // 1
    "SRC_ADDR_ERROR",                           // 2
    "DST_ADDR_ERROR",                           // 3
    "SRC_ADDR_NOT_MAPPED",                      // 4
    "DST_ADDR_NOT_MAPPED",                      // 5
    "COUNT_ERROR",                              // 6
    "INVALID_SECTOR",                           // 7
    "SECTOR_NOT_BLANK",                         // 8
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",  // 9
    "COMPARE_ERROR",                            // 10
    "BUSY",                                     // 11
    "PARAM_ERROR",                              // 12
    "ADDR_ERROR",                               // 13
    "ADDR_NOT_MAPPED",                          // 14
    "CMD_LOCKED",                               // 15
    "INVALID_CODE",                             // 16
    "INVALID_BAUD_RATE",                        // 17
    "INVALID_STOP_BIT",                         // 18
    "CODE_READ_PROTECTION_ENABLED",             // 19
    "Unknown error",                            // 20
};

namespace {

// Texts of the dialogue.
constexpr const char* SYNC_REQUEST = "?";
// The ROM's answer to the "?" request, which Sync also sends back to it.
constexpr const char* SYNC_ANSWER = "Synchronized\r\n";
constexpr size_t SYNC_ANSWER_ECHO_LENGTH = 13;  // "Synchronized\r"; the LF is skipped by the next read
// Write compares answers with strcmp, so an acknowledgement counts only when it ends in its CR LF.
constexpr const char* OK_ANSWER = "OK\r\n";
constexpr const char* RESEND_ANSWER = "RESEND\r\n";
constexpr const char* LINE_END = "\r\n";
constexpr size_t CRYSTAL_ECHO_LENGTH = 6;  // "14746\r"
constexpr int UNLOCK_CODE = 23130;
// The stop-bit count sent along with the rate in the B command.
constexpr int STOP_BITS = 1;

// Waits, counted in reads that found nothing (about 1 ms each).
constexpr int COMMAND_ANSWER_TRIES = 100;
// Each received byte resets the count, so this bounds a silence of about two seconds, not the
// whole wait for the answer.
constexpr int CHECKSUM_ANSWER_TRIES = 2000;
constexpr int ECHO_TRIES = 100;
constexpr uint32_t EMPTY_READ_WAIT_MS = 1;
// Added by Response on top of WAIT_TIME_MS before it starts reading.
constexpr uint32_t RESPONSE_EXTRA_WAIT_MS = 20;
// After the computed wait an answer that is late or not complete yet (a loaded host, a
// USB-serial adapter that holds bytes for its latency timer of up to 16 ms) is given this long to
// finish before the read counts as failed.
constexpr auto RESPONSE_LATE_BYTES_WAIT = std::chrono::milliseconds(200);
// A peer that keeps sending the wrong bytes must not hold GetEcho for ever.
constexpr size_t ECHO_NOISE_LIMIT = 64;

// Commands that wait for the flash get its worst case on top of the answer wait. The LPC176x
// data sheet gives at most 105 ms to erase a sector and 1.05 ms to program 256 bytes; the ROM
// erases a range sector by sector, so Erase(0, 29) can take 3.15 s. Twice the worst case leaves
// room for a slow host; a prepare can meet a flash still busy with one sector.
constexpr int SECTOR_ERASE_WORST_MS = 105;
constexpr int PAGE_PROGRAM_WORST_US = 1050;
// Copy waits are counted per 256-byte page, and CopyToFlash refuses a flash address that is not on
// such a boundary.
constexpr uint32_t FLASH_PAGE_BYTES = 256;
constexpr int FLASH_WAIT_MARGIN = 2;

// Lines of up to 127 bytes fit, because the last byte is kept for the NUL.
constexpr size_t LINE_BUFFER_SIZE = 128;
// The only counts CopyToFlash accepts; CopyLength rounds a count up to the first of them that
// holds it.
constexpr uint32_t COPY_SIZES[] = {256, 512, 1024, 4096};
// The same number as the table's closing record, returned for an address outside every sector.
constexpr int NO_SECTOR = 30;
// Write and Read refuse counts that are not a multiple of this.
constexpr uint32_t WORD_BYTES = 4;

// A reversed range is counted as one sector. Erase(0, 29) gives 30 sectors: 100 + 2 * 105 * 30 =
// 6400 tries.
int erase_answer_tries(int first, int last) {
    int sectors = last >= first ? last - first + 1 : 1;
    return COMMAND_ANSWER_TRIES + FLASH_WAIT_MARGIN * SECTOR_ERASE_WORST_MS * sectors;
}

// 100 + 2 * 105 = 310 tries.
int prepare_answer_tries() { return COMMAND_ANSWER_TRIES + FLASH_WAIT_MARGIN * SECTOR_ERASE_WORST_MS; }

// Pages and milliseconds both round up. 4096 bytes make 16 pages, and 16 * 1050 us rounds to 17
// ms, giving 100 + 2 * 17 = 134 tries. 256 bytes give 2 ms and 104 tries.
int copy_answer_tries(uint32_t count) {
    uint32_t pages = (count + FLASH_PAGE_BYTES - 1) / FLASH_PAGE_BYTES;
    int program_ms = static_cast<int>((pages * PAGE_PROGRAM_WORST_US + 999) / 1000);
    return COMMAND_ANSWER_TRIES + FLASH_WAIT_MARGIN * program_ms;
}

// Each byte adds at most a blank and two hex digits, which with the NUL fills the four-byte
// scratch buffer exactly.
std::string hex_dump(const char* bytes, size_t count) {
    std::string text;
    char hex[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, "%s%02X", i == 0 ? "" : " ", static_cast<uint8_t>(bytes[i]));
        text += hex;
    }
    return text;
}

// CR and LF shown as \r and \n, other unprintable characters as blanks.
std::string printable(const char* bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else {
            text += std::isprint(c) ? static_cast<char>(c) : ' ';
        }
    }
    return text;
}

void log_sending(const std::string& text) {
    if (!Log::IsActive(DEBUG_NXPSerial_SR)) return;  // spares building the dump for every data line
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hex_dump(text.data(), text.size()).c_str(),
             printable(text.data(), text.size()).c_str());
}

// True only when the last two bytes received are CR then LF; GetLine and Response stop reading on
// it.
bool ends_with_terminator(const char* buffer, size_t count) {
    return count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n';
}

// Waits about a millisecond for the next byte instead of sleeping it out, so an answer is taken
// the moment it arrives. The serial stream counts its wait in whole milliseconds left, rounded
// down, so asking for one more is what makes it wait one at all.
void wait_for_byte(qStream* stream) {
    // A stream that cannot wait for readability reports qErrUnimplemented, and a plain
    // one-millisecond sleep takes its place.
    if (qStream_WaitReadable(stream, EMPTY_READ_WAIT_MS + 1) == qErrUnimplemented) qTime_MSSleep(EMPTY_READ_WAIT_MS);
}

// Maps a six-bit value to its uuencode character. Zero becomes a backquote rather than a blank, so
// 3 encodes as '#' and 0 as '`'.
char uu_character(uint8_t value) { return value == 0 ? '`' : static_cast<char>(value + ' '); }

// The inverse of uu_character: masking to six bits turns both the backquote and a blank into 0.
uint8_t uu_value(char c) { return static_cast<uint8_t>((c - ' ') & 0x3F); }

// The return code is the whole number before CR LF. With the echo on, the line may still carry
// the tail of the echoed command in front of it, so the code is the last run of digits; taking
// only the last digit would read COMPARE_ERROR (10) as success.
bool return_code_of(const char* line, size_t received, size_t index, long& code) {
    // An empty line carries no code.
    if (received == 0) return false;
    size_t end = received;
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
    // Without echo the code is read from the start of the line; a positive index switches to the
    // last run of digits before the CR LF. For "10\r\n" with echo, index is 1, end stops at 2 and
    // start walks back to 0, giving 10.
    size_t start = index;
    if (index > 0) {
        start = end;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
    }
    // Fails when no digits were found, as with a bare CR LF.
    if (start >= end || !std::isdigit(static_cast<unsigned char>(line[start]))) return false;
    code = std::strtol(line + start, nullptr, 10);
    return true;
}

// Starts as a failure named by the text at MAX_ERROR, so a line without a readable code is judged
// a failure.
struct ReturnCode {
    bool success = false;
    const char* name = NXPSerialClass::ERROR_TEXT[NXPSerialClass::MAX_ERROR];
};

// Reads the answer line of a command and judges its return code.
qErr read_return_code(NXPSerialClass& client, int tries, ReturnCode& code) {
    char buffer[LINE_BUFFER_SIZE];
    size_t received = 0;
    qErr result = client.GetLine(buffer, sizeof buffer, received, tries);
    if (result != qErrNone) return result;
    long value = -1;
    // When no code can be parsed the defaults stand: the command counts as failed, but the read
    // itself still returns qErrNone.
    if (return_code_of(buffer, received, client.GetErrorIndex(received), value)) {
        code.success = value == 0;
        // Negative codes and codes at or past MAX_ERROR get the text at MAX_ERROR.
        code.name = (value >= 0 && value < NXPSerialClass::MAX_ERROR)
                        ? NXPSerialClass::ERROR_TEXT[value]
                        : NXPSerialClass::ERROR_TEXT[NXPSerialClass::MAX_ERROR];
    }
    return qErrNone;
}

// Always hands snprintf three values; a format using fewer ignores the rest, and the text is cut
// to 63 characters.
std::string format_command(const char* format, long a, long b = 0, long c = 0) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// A command as the log names it: without its CR LF.
std::string command_text(const std::string& text) { return text.substr(0, text.find('\r')); }

// Sends a command whose return code is followed by `count` answer lines.
qErr query(NXPSerialClass& client, const std::string& text, char lines[][LINE_BUFFER_SIZE], int count) {
    if (client.stream == nullptr) return qErrParam;
    qErr result = client.SendCommand(text, 0);
    if (result != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command_text(text).c_str(),
                 qError_GetErrorText(result));
        return result;
    }
    ReturnCode code;
    // The return code line is read first; on failure no answer line is read.
    result = read_return_code(client, COMMAND_ANSWER_TRIES, code);
    if (result != qErrNone) return result;
    if (!code.success) {
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", code.name);
        return qErrParam;
    }
    // Each answer line gets its own COMMAND_ANSWER_TRIES wait, and the first one that fails ends
    // the query with its error.
    for (int i = 0; i < count; ++i) {
        size_t received = 0;
        result = client.GetLine(lines[i], LINE_BUFFER_SIZE, received, COMMAND_ANSWER_TRIES);
        if (result != qErrNone) return result;
    }
    return qErrNone;
}

}  // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

// Closes any open stream first, so calling Connect again replaces the connection instead of
// leaking it.
qErr NXPSerialClass::Connect(const std::string& port, uint32_t baud) {
    Disconnect();
    int index = 2;  // 9600 when the request is above every listed rate
    for (int i = 0; i < qSERIAL_BAUD_COUNT; ++i) {
        // Takes the first listed rate that is at least the request, so the stream may run faster
        // than asked.
        if (qSERIAL_BAUD_RATES[i] >= baud) {
            index = i;
            break;
        }
    }
    // The rate actually opened, which Response uses to size its wait.
    baud_rate = qSERIAL_BAUD_RATES[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port.c_str(), index,
             static_cast<int>(baud_rate));
    qErr result = qStream_CreateSerial(port.c_str(), index, 0, qSERIAL_DATA_BITS_8, qSERIAL_STOP_BITS_1, &stream);
    if (result != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port.c_str(), qError_GetErrorText(result));
        // A null stream makes the command methods return qErrParam until Connect succeeds.
        stream = nullptr;
    }
    return result;
}

qErr NXPSerialClass::Disconnect() {
    // Called by Connect and by the destructor; with no stream open it changes nothing.
    if (stream != nullptr) qStream_Destroy(&stream);
    stream = nullptr;
    return qErrNone;
}

// Counts each byte as 9000/rate ms, adds 18000/rate ms, and adds 1 ms to make up for the integer
// division rounding down. For 14 bytes at 115200 baud, (126000 + 18000) / 115200 = 1, plus 1 gives
// 2 ms. A zero rate gives 1 ms rather than dividing by zero.
uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t bytes, uint32_t rate) {
    if (rate == 0) return 1;
    return static_cast<uint32_t>((static_cast<uint64_t>(bytes) * 9000 + 18000) / rate + 1);
}

// Rounds up to the smallest copy size that holds the count, so 300 gives 512. A count above 4096
// is logged and returned unchanged, and CopyToFlash will refuse it.
uint32_t NXPSerialClass::CopyLength(uint32_t count) {
    for (uint32_t size : COPY_SIZES) {
        if (count <= size) return size;
    }
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
    return count;
}

// 0xFFFF gives 15, 0x10000 gives 16, and 0x80000 runs into the closing record and gives NO_SECTOR.
int NXPSerialClass::SectorFromAddress(uint32_t address) {
    for (const NXPFlashSector* record = NXP_LPC17XX_sectors; record->size != 0; ++record) {
        if (address >= record->start && address - record->start < record->size) return static_cast<int>(record->sector);
    }
    return NO_SECTOR;
}

// Base 0 accepts decimal, hex with 0x and octal with a leading 0; text without digits yields 0,
// CMD_SUCCESS.
const char* NXPSerialClass::GetErrorText(const char* line) {
    if (line == nullptr) return ERROR_TEXT[MAX_ERROR];
    long code = std::strtol(line, nullptr, 0);
    if (code < 0 || code >= MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[code];
}

// A plain byte sum that wraps modulo 2^32; Write sends it as the block checksum and Read checks
// it.
uint32_t NXPSerialClass::sum(const uint8_t* data, size_t count) {
    uint32_t total = 0;
    for (size_t i = 0; i < count; ++i) total += data[i];
    return total;
}

// The first character carries the byte count. Then every three bytes, with the last group padded
// with zeros, become four characters. Three bytes give "#" and four characters; four bytes give
// "$" and eight.
std::string NXPSerialClass::uuencode(const uint8_t* data, size_t count) {
    std::string line(1, uu_character(static_cast<uint8_t>(count)));
    for (size_t i = 0; i < count; i += 3) {
        uint8_t group[3] = {0, 0, 0};
        for (size_t j = 0; j < 3 && i + j < count; ++j) group[j] = data[i + j];
        line += uu_character(group[0] >> 2);
        line += uu_character(static_cast<uint8_t>(((group[0] & 0x03) << 4) | (group[1] >> 4)));
        line += uu_character(static_cast<uint8_t>(((group[1] & 0x0F) << 2) | (group[2] >> 6)));
        line += uu_character(group[2] & 0x3F);
    }
    return line;
}

// Returns the count announced by the line's first character even when it exceeds `space`, and in
// that case writes nothing; Read relies on this to reject a line.
size_t NXPSerialClass::uudecode(const char* line, uint8_t* out, size_t space) {
    if (line == nullptr || line[0] == '\0') return 0;
    size_t count = uu_value(line[0]);
    if (count > space) return count;
    size_t length = std::strlen(line);
    size_t decoded = 0;
    for (size_t position = 1; decoded < count; position += 4) {
        // Each group of four characters must be present in full; a short line ends the loop.
        if (position + 4 > length) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            break;
        }
        uint8_t v[4];
        for (int j = 0; j < 4; ++j) v[j] = uu_value(line[position + j]);
        uint8_t bytes[3] = {static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4)),
                            static_cast<uint8_t>((v[1] << 4) | (v[2] >> 2)), static_cast<uint8_t>((v[2] << 6) | v[3])};
        // The last group yields only as many bytes as the count still needs, which drops its zero
        // padding.
        for (int j = 0; j < 3 && decoded < count; ++j) out[decoded++] = bytes[j];
    }
    return count;
}

// With the echo on, this is the index of the last character before the CR LF, so 4 bytes received
// give 1. Otherwise it is 0, which makes return_code_of read from the start of the line.
size_t NXPSerialClass::GetErrorIndex(size_t received) const { return (echo && received > 2) ? received - 3 : 0; }

// Used by Sync, which reads the peer's answers itself; the echo is taken only when asked for,
// whatever the echo flag says.
qErr NXPSerialClass::Send(const std::string& text, bool wait_for_echo) {
    log_sending(text);
    qErr result = qStream_Write(stream, text.data(), text.size());
    if (result != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", qError_GetErrorText(result));
        return result;
    }
    // The final LF is not waited for; the next GetLine or Response skips it as a leading byte.
    if (wait_for_echo && text.size() > 1) GetEcho(text.data(), text.size() - 1);
    return result;
}

// The command path: writes the text, optionally sleeps, then consumes the echo when the echo flag
// is set.
qErr NXPSerialClass::SendCommand(const std::string& text, int delay_ms) {
    log_sending(text);
    qErr result = qStream_Write(stream, text.data(), text.size());
    // The sleep comes before the error check, so a failed write still waits out the delay.
    if (delay_ms > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", delay_ms);
        qTime_MSSleep(static_cast<uint64_t>(delay_ms));
    }
    if (result != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", qError_GetErrorText(result));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", qError_GetErrorText(result));
        return result;
    }
    if (echo && text.size() > 1) {
        GetEcho(text.data(), text.size() - 1);
        // A short echo is only logged; the answer line is read regardless.
        if (echoed_count_ < text.size() - 1) {
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(echoed_count_),
                     static_cast<int>(text.size()));
        }
    }
    return result;
}

// Walks the expected text, taking each matching byte and discarding the rest. It stops at a full
// match, after ECHO_TRIES empty reads in a row, or after ECHO_NOISE_LIMIT discarded bytes, and
// records the matched count in echoed_count_. It returns the last read's status, which is
// qErrNotReady when it timed out.
qErr NXPSerialClass::GetEcho(const char* expected, size_t count) {
    Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", printable(expected, count).c_str(), static_cast<int>(count));
    if (stream == nullptr) return qErrParam;
    std::string echoed;
    size_t matched = 0;
    echoed_count_ = 0;
    size_t dropped = 0;
    int empty_reads = 0;
    qErr result = qErrNone;
    while (matched < count && empty_reads < ECHO_TRIES && dropped < ECHO_NOISE_LIMIT) {
        uint8_t byte = 0;
        result = qStream_Read(stream, &byte, 1);
        if (result == qErrNone) {
            empty_reads = 0;
            if (byte == static_cast<uint8_t>(expected[matched])) {
                echoed += static_cast<char>(byte);
                ++matched;
            } else {
                Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", byte, static_cast<uint8_t>(expected[matched]));
                ++dropped;
            }
        } else if (result == qErrNotReady) {
            ++empty_reads;
            Log::log(DEBUG_NXPSerial_E, ".");
            wait_for_byte(stream);
        } else {
            break;
        }
    }
    Log::log(DEBUG_NXPSerial_E, "recv Echo:[%s]\n", printable(echoed.data(), echoed.size()).c_str());
    echoed_count_ = matched;
    return result;
}

// Reads one line byte by byte until CR LF, a full buffer, or `tries` empty reads in a row; the
// line keeps its CR LF and is NUL-terminated. It returns the last read's status: qErrNone for a
// terminated or full line, and qErrNotReady after a silence.
qErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t& received, int tries) {
    received = 0;
    if (buffer == nullptr || size == 0) return qErrParam;
    buffer[0] = '\0';
    if (stream == nullptr) return qErrParam;
    qErr result = qErrNotReady;
    int empty_reads = 0;
    bool terminated = false;
    // The last byte stays free for the terminating NUL.
    while (!terminated && received + 1 < size && empty_reads < tries) {
        uint8_t byte = 0;
        result = qStream_Read(stream, &byte, 1);
        if (result == qErrNotReady) {
            ++empty_reads;
            Log::log(DEBUG_NXPSerial_E, ".");
            wait_for_byte(stream);
            continue;
        }
        if (result != qErrNone) break;
        empty_reads = 0;
        // The LF that ended the previous command is not read back when it is sent.
        if (received == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, ",");
            continue;
        }
        buffer[received++] = static_cast<char>(byte);
        terminated = ends_with_terminator(buffer, received);
    }
    // received never reaches size, so the NUL always fits.
    buffer[received] = '\0';
    if (Log::IsActive(DEBUG_NXPSerial_SR)) {
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n", hex_dump(buffer, received).c_str(),
                 printable(buffer, received).c_str(), static_cast<int>(received), terminated ? "term" : "non-term",
                 qError_GetErrorText(result));
    }
    return result;
}

// Sleeps for the time `expected_length` bytes need at baud_rate, then reads until CR LF. With
// `expected` it also stops after `expected_length` bytes; without it, at the buffer's end. Leading
// CR and LF, and zero bytes among the first three positions, are skipped. Bytes that differ from
// `expected` are logged but kept.
qErr NXPSerialClass::Response(char* buffer, size_t size, size_t& received, const char* expected,
                              size_t expected_length) {
    received = 0;
    if (buffer == nullptr || size == 0) return qErrParam;
    buffer[0] = '\0';
    if (stream == nullptr) return qErrParam;
    // For 14 bytes at 115200 baud, 2 + 20 = 22 ms.
    uint32_t wait = WAIT_TIME_MS(static_cast<uint32_t>(expected_length), baud_rate) + RESPONSE_EXTRA_WAIT_MS;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(expected_length),
             static_cast<int>(baud_rate), static_cast<int>(wait));
    qTime_MSSleep(wait);

    size_t limit = expected != nullptr ? expected_length : size - 1;
    if (limit > size - 1) limit = size - 1;
    qErr result = qErrNone;
    const auto late_bytes_deadline = std::chrono::steady_clock::now() + RESPONSE_LATE_BYTES_WAIT;
    while (received < limit && !ends_with_terminator(buffer, received)) {
        uint8_t byte = 0;
        result = qStream_Read(stream, &byte, 1);
        // The deadline runs from the end of the sleep; once it passes, qErrNotReady ends the read
        // and is returned.
        if (result == qErrNotReady && std::chrono::steady_clock::now() < late_bytes_deadline) {
            wait_for_byte(stream);
            continue;
        }
        if (result != qErrNone) break;
        if (received == 0 && byte == '\n') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
            continue;
        }
        if (received == 0 && byte == '\r') {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
            continue;
        }
        // Zero bytes are dropped while at most two bytes are in.
        if (byte == 0 && received <= 2) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        if (expected != nullptr && byte != static_cast<uint8_t>(expected[received])) {
            Log::log(DEBUG_NXPSerial,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                     static_cast<int>(received), byte, std::isprint(byte) ? byte : ' ',
                     std::isprint(static_cast<unsigned char>(expected[received])) ? expected[received] : ' ',
                     static_cast<uint8_t>(expected[received]));
        }
        buffer[received++] = static_cast<char>(byte);
    }
    buffer[received] = '\0';
    Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", hex_dump(buffer, received).c_str(),
             printable(buffer, received).c_str());
    return result;
}

qErr NXPSerialClass::Sync() {
    if (stream == nullptr) return qErrParam;
    char answer[LINE_BUFFER_SIZE];
    size_t received = 0;

    qErr result = Send(SYNC_REQUEST, false);
    if (result != qErrNone) return result;
    result = Response(answer, sizeof answer, received, SYNC_ANSWER, std::strlen(SYNC_ANSWER));
    if (result != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 qError_GetErrorText(result), printable(answer, received).c_str());
        return result;
    }
    // A wrong answer here is only logged; the handshake goes on.
    if (std::strcmp(answer, SYNC_ANSWER) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", printable(answer, received).c_str());
    }

    result = Send(SYNC_ANSWER, false);
    if (result != qErrNone) return result;
    Response(answer, sizeof answer, received, nullptr, SYNC_ANSWER_ECHO_LENGTH);  // the echo
    std::memset(answer, 0, sizeof answer);
    result = Response(answer, sizeof answer, received, OK_ANSWER, std::strlen(OK_ANSWER));
    // A missing OK here is only logged; the crystal line is still sent.
    if (std::strncmp(answer, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 printable(answer, received).c_str(), printable(OK_ANSWER, std::strlen(OK_ANSWER)).c_str());
    }

    char crystal[32];
    // The crystal frequency in kHz, rounded: 14.7456 would give 14746, which with its CR is the
    // six-byte echo.
    std::snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(std::lround(CRYSTAL_DEFAULT * 1000.0f)));
    result = Send(crystal, false);
    if (result != qErrNone) return result;
    Response(answer, sizeof answer, received, nullptr, CRYSTAL_ECHO_LENGTH);  // the echo
    std::memset(answer, 0, sizeof answer);
    result = Response(answer, sizeof answer, received, OK_ANSWER, std::strlen(OK_ANSWER));
    // Only a missing OK after the crystal line fails the handshake, with qErrIO; a read error is
    // returned as it is.
    if (result == qErrNone && std::strncmp(answer, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n",
                 printable(answer, received).c_str(), printable(OK_ANSWER, std::strlen(OK_ANSWER)).c_str());
        return qErrIO;
    }
    return result;
}

// Shared by the one-line commands. It sends the text and reads the return code within
// `answer_tries`; a non-zero code has its name logged and becomes qErrParam.
qErr NXPSerialClass::simple_command(const char* name, const std::string& text, int answer_tries,
                                    const char* log_prefix) {
    if (stream == nullptr) return qErrParam;
    qErr result = SendCommand(text, 0);
    if (result != qErrNone) {
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", log_prefix, command_text(text).c_str(),
                 qError_GetErrorText(result));
        return result;
    }
    ReturnCode code;
    result = read_return_code(*this, answer_tries, code);
    if (result != qErrNone) {
        Log::log(DEBUG_NXPSerial, "%s: no answer [%s]\n", name, qError_GetErrorText(result));
        return result;
    }
    if (!code.success) {
        Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", log_prefix, code.name);
        return qErrParam;
    }
    return qErrNone;
}

qErr NXPSerialClass::Unlock() {
    return simple_command("Unlock", format_command("U %ld\r\n", UNLOCK_CODE), COMMAND_ANSWER_TRIES);
}

// Gives the flash one sector's erase time on top of the answer wait.
qErr NXPSerialClass::Prepare(int first_sector, int last_sector) {
    return simple_command("Prepare", format_command("P %ld %ld\r\n", first_sector, last_sector),
                          prepare_answer_tries());
}

// The wait grows with the number of sectors in the range.
qErr NXPSerialClass::Erase(int first_sector, int last_sector) {
    return simple_command("Erase", format_command("E %ld %ld\r\n", first_sector, last_sector),
                          erase_answer_tries(first_sector, last_sector));
}

qErr NXPSerialClass::CopyToFlash(uint32_t flash_address, uint32_t ram_address, uint32_t count) {
    bool listed_size = false;
    for (uint32_t size : COPY_SIZES) listed_size = listed_size || count == size;
    // Refuses, without sending anything, a flash address off a 256-byte boundary or a count that
    // is not exactly a copy size; CopyLength rounds a count up to one that passes.
    if (flash_address % FLASH_PAGE_BYTES != 0 || !listed_size) return qErrParam;
    return simple_command("CopyToFlash", format_command("C %ld %ld %ld\r\n", flash_address, ram_address, count),
                          copy_answer_tries(count));
}

// Only the command is sent; the stream's rate and baud_rate stay as they were.
qErr NXPSerialClass::SetBaudRate(uint32_t baud) {
    return simple_command("SetBaudRate", format_command("B %ld %ld\r\n", baud, STOP_BITS), COMMAND_ANSWER_TRIES);
}

// The flag follows only an acknowledged change, so a failed A command leaves the echo handling as
// it was.
qErr NXPSerialClass::SetEcho(bool on) {
    qErr result = simple_command("SetEcho", format_command("A %ld\r\n", on ? 1 : 0), COMMAND_ANSWER_TRIES);
    if (result == qErrNone) echo = on;
    return result;
}

// No return code is read after this command.
qErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    if (stream == nullptr) return qErrParam;
    std::string text = format_command("G %ld T\r\n", address);
    qErr result = SendCommand(text, 0);
    if (result != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command_text(text).c_str(),
                 qError_GetErrorText(result));
    }
    return result;
}

// The four answer lines become serialNumber[0..3], each parsed with base 0.
qErr NXPSerialClass::GetDeviceID() {
    char lines[4][LINE_BUFFER_SIZE];
    qErr result = query(*this, "N\r\n", lines, 4);
    if (result != qErrNone) return result;
    for (int i = 0; i < 4; ++i) serialNumber[i] = static_cast<uint32_t>(std::strtoul(lines[i], nullptr, 0));
    return qErrNone;
}

qErr NXPSerialClass::GetPartNumber(int64_t& part_number) {
    char lines[1][LINE_BUFFER_SIZE];
    qErr result = query(*this, "J\r\n", lines, 1);
    if (result != qErrNone) return result;
    part_number = static_cast<int64_t>(std::strtoll(lines[0], nullptr, 0));
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(part_number));
    return qErrNone;
}

qErr NXPSerialClass::GetBootLoaderVersion(uint8_t& major, uint8_t& minor) {
    char lines[2][LINE_BUFFER_SIZE];
    qErr result = query(*this, "K\r\n", lines, 2);
    if (result != qErrNone) return result;
    // Each answer line is parsed with base 0 and cut to eight bits.
    major = static_cast<uint8_t>(std::strtol(lines[0], nullptr, 0));
    minor = static_cast<uint8_t>(std::strtol(lines[1], nullptr, 0));
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return qErrNone;
}

// Writes one block of lines (and its checksum line) in one go, so the line goes out without gaps;
// with the echo on, the whole block comes back before the answer to its checksum.
qErr NXPSerialClass::send_block(const std::string& block) {
    qErr result = qStream_Write(stream, block.data(), block.size());
    if (result != qErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", qError_GetErrorText(result));
        return result;
    }
    // The final LF of the checksum line is left for GetLine to skip before the OK or RESEND.
    if (echo) GetEcho(block.data(), block.size() - 1);
    return qErrNone;
}

// Sends "W address count", then the data in blocks of MAX_BYTES_PER_LINE * LINES_PER_CHECKSUM
// bytes. Each block's uuencoded lines and its checksum line go out together. An OK moves on to the
// next block, while RESEND sends the same block again.
qErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
    if (count == 0 || count % WORD_BYTES != 0 || data == nullptr || stream == nullptr) return qErrParam;
    qErr result = simple_command("Write", format_command("W %ld %ld\r\n", address, count), COMMAND_ANSWER_TRIES,
                                 "Write() ");
    if (result != qErrNone) return result;

    const uint32_t block_bytes = MAX_BYTES_PER_LINE * LINES_PER_CHECKSUM;
    uint32_t acknowledged = 0;
    int resends = 0;
    while (acknowledged < count) {
        // The last block takes what is left, so its final line may be shorter than
        // MAX_BYTES_PER_LINE.
        uint32_t length = count - acknowledged < block_bytes ? count - acknowledged : block_bytes;
        std::string block;
        for (uint32_t offset = 0; offset < length; offset += MAX_BYTES_PER_LINE) {
            uint32_t part =
                length - offset < static_cast<uint32_t>(MAX_BYTES_PER_LINE) ? length - offset : MAX_BYTES_PER_LINE;
            std::string encoded = uuencode(data + acknowledged + offset, part) + LINE_END;
            log_sending(encoded);
            block += encoded;
        }
        // The checksum covers the raw bytes of this block only and is sent as decimal text.
        uint32_t checksum = sum(data + acknowledged, length);
        Log::log(DEBUG_NXPSerial_E, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
        std::string checksum_line = std::to_string(checksum) + LINE_END;
        log_sending(checksum_line);
        block += checksum_line;
        result = send_block(block);
        if (result != qErrNone) return result;

        char answer[LINE_BUFFER_SIZE];
        size_t received = 0;
        auto started = qTime_GetMSTicks();
        // GetLine's status is not examined; a silent peer leaves an empty line, which falls to the
        // qErrIO branch below.
        result = GetLine(answer, sizeof answer, received, CHECKSUM_ANSWER_TRIES);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 static_cast<int>(qTime_GetMSTicks() - started));
        if (std::strcmp(answer, OK_ANSWER) == 0) {
            acknowledged += length;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(acknowledged), static_cast<int>(count), 100.0 * acknowledged / count);
        } else if (std::strcmp(answer, RESEND_ANSWER) == 0) {
            // Resends are counted over the whole transfer, not per block, so MAX_READ_RETRY bounds
            // the total.
            if (++resends >= MAX_READ_RETRY) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return qErrTimeout;
            }
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", printable(answer, received).c_str());
            return qErrIO;
        }
    }
    return qErrNone;
}

// Sends "R address count", then takes blocks shaped as in Write: the uuencoded data lines and a
// checksum line, each block answered with OK or RESEND. A rejected block is expected again and
// decoded over the same place in `buffer`.
qErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
    if (count == 0 || count % WORD_BYTES != 0 || buffer == nullptr || stream == nullptr) return qErrParam;
    qErr result = simple_command("Read", format_command("R %ld %ld\r\n", address, count), COMMAND_ANSWER_TRIES);
    if (result != qErrNone) return result;

    const uint32_t block_bytes = MAX_BYTES_PER_LINE * LINES_PER_CHECKSUM;
    uint32_t acknowledged = 0;
    int resends = 0;
    char text[LINE_BUFFER_SIZE];
    while (acknowledged < count) {
        uint32_t length = count - acknowledged < block_bytes ? count - acknowledged : block_bytes;
        // The line count comes from the block length, so each block is read as ceil(length /
        // MAX_BYTES_PER_LINE) lines, whatever counts the lines announce.
        uint32_t lines = (length + MAX_BYTES_PER_LINE - 1) / MAX_BYTES_PER_LINE;
        uint32_t offset = 0;
        bool intact = true;
        for (uint32_t i = 0; i < lines; ++i) {
            size_t received = 0;
            result = GetLine(text, sizeof text, received, COMMAND_ANSWER_TRIES);
            if (result != qErrNone) return result;
            if (received >= 2) text[received - 2] = '\0';  // the decoder takes the line without CR LF
            // Decodes straight into the caller's buffer at the block's running offset; a rejected
            // block is overwritten when it comes again.
            size_t announced = uudecode(text, buffer + acknowledged + offset, length - offset);
            if (announced > length - offset) {
                intact = false;  // a line that does not fit is refused, and the checksum will say so
            } else {
                offset += static_cast<uint32_t>(announced);
            }
        }
        size_t received = 0;
        result = GetLine(text, sizeof text, received, COMMAND_ANSWER_TRIES);
        if (result != qErrNone) return result;
        // The checksum line is parsed as decimal; text without digits gives 0.
        uint32_t expected = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
        // A block is accepted only when every line fit, the lines together gave exactly the
        // block's length, and the sum matches.
        bool matches = intact && offset == length && expected == sum(buffer + acknowledged, length);
        // Marks the final acknowledgement, after which no more data lines follow.
        bool last = matches && acknowledged + length == count;
        std::string reply = matches ? OK_ANSWER : RESEND_ANSWER;
        log_sending(reply);
        result = qStream_Write(stream, reply.data(), reply.size());
        if (result != qErrNone) {
            Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", qError_GetErrorText(result));
            return result;
        }
        // The LF of the echo is left to the next line's read while more data follows.
        if (echo) GetEcho(reply.data(), last ? reply.size() : reply.size() - 1);
        if (matches) {
            acknowledged += length;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(acknowledged),
                     static_cast<int>(count), 100.0 * acknowledged / count);
        } else if (++resends >= MAX_READ_RETRY) {
            Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
            return qErrTimeout;
        }
    }
    return qErrNone;
}
