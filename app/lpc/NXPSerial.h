// Host side of the NXP LPC17xx ROM boot loader's serial in-system programming dialogue: short
// ASCII commands ending in CR LF, one return-code line per command, and uuencoded data with a
// checksum every 20 lines. Used by the recovery to fingerprint a chip (its device serial number)
// and to program its flash through a RAM staging buffer.
//
// One object is used by one thread at a time; every call blocks for a bounded time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qError.h"
#include "qStream.h"

// One flash sector of the LPC17xx: where it starts, how long it is, its number.
struct NXPFlashSector {
    uint32_t start;
    uint32_t size;
    uint32_t sector;
};

// Sectors 0 to 15 of 4 KB, 16 to 29 of 32 KB (512 KB in all), then the end record
// (0xFFFFFFFF, 0, 30).
extern const NXPFlashSector NXP_LPC17XX_sectors[];

class NXPSerialClass {
public:
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz, announced in kHz during Sync
    static constexpr int MAX_BYTES_PER_LINE = 45;       // data bytes per uuencoded line
    static constexpr int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;               // RESEND answers within one Write or Read
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000;  // RAM staging buffer for flash copies
    static constexpr int MAX_ERROR = 20;
    // ISP return-code names by code; the last is "Unknown error".
    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens the port at the first listed rate not below `baud` (above 230400: 9600), closing any
    // earlier stream. The serial stream's error when the port cannot be opened.
    qErr Connect(const std::string& port, uint32_t baud);
    qErr Disconnect();

    // Autobaud "?", "Synchronized", then the crystal frequency; qErrNone once the last "OK" came.
    qErr Sync();
    // Each of these sends one command and checks its return code: qErrParam for a non-zero code,
    // the stream's error when the command cannot be sent or no answer comes.
    qErr Unlock();
    qErr Prepare(int first_sector, int last_sector);
    qErr Erase(int first_sector, int last_sector);
    qErr CopyToFlash(uint32_t flash_address, uint32_t ram_address, uint32_t count);
    qErr SetEcho(bool on);
    qErr SetBaudRate(uint32_t baud);
    // Starts code at `address` in Thumb mode; no answer is read.
    qErr ExecuteFrom(uint32_t address);

    // `count` must be a non-zero multiple of 4 (else qErrParam). A checksum every 20 lines is
    // answered OK or RESEND; the third RESEND in one call gives qErrTimeout, any other answer qErrIO.
    qErr Write(uint32_t address, uint32_t count, const uint8_t* data);
    qErr Read(uint32_t address, uint32_t count, uint8_t* buffer);

    // Reads the four device serial number words into `serialNumber`.
    qErr GetDeviceID();
    qErr GetPartNumber(int64_t& part_number);
    qErr GetBootLoaderVersion(uint8_t& major, uint8_t& minor);

    // 256, 512, 1024 or 4096, the smallest not below `count`; above 4096, `count` itself.
    static uint32_t CopyLength(uint32_t count);
    // The sector that holds `address`, or 30 beyond the flash.
    static int SectorFromAddress(uint32_t address);
    // The name of the return code at the start of `line`.
    static const char* GetErrorText(const char* line);
    // Milliseconds that `bytes` + 2 characters of 9 bits take at `rate` (1 when rate is 0).
    static uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t rate);

    // Steps of the dialogue, open so that each can be checked on its own.
    qErr Send(const std::string& text, bool wait_for_echo);
    qErr SendCommand(const std::string& text, int delay_ms);
    qErr GetEcho(const char* expected, size_t count);
    qErr GetLine(char* buffer, size_t size, size_t& received, int tries);
    qErr Response(char* buffer, size_t size, size_t& received, const char* expected, size_t expected_length);
    size_t GetErrorIndex(size_t received) const;
    static uint32_t sum(const uint8_t* data, size_t count);
    // One uuencoded line (without CR LF) for up to 45 bytes.
    static std::string uuencode(const uint8_t* data, size_t count);
    // Decodes one line into at most `space` bytes; the count the line announces (nothing is
    // written when it exceeds `space`).
    static size_t uudecode(const char* line, uint8_t* out, size_t space);

    // The state, read directly by callers.
    qStream* stream = nullptr;                // null while not connected
    bool echo = true;                         // the boot loader echoes every character until "A 0"
    uint32_t baud_rate = 0;                   // the rate in use, for timing
    uint32_t serialNumber[4] = {0, 0, 0, 0};  // filled by GetDeviceID

private:
    // Sends a command and judges its return code; `log_prefix` starts the log lines of a failure
    // ("Write() " for a write).
    qErr simple_command(const char* name, const std::string& text, int answer_tries, const char* log_prefix = "");
    qErr send_block(const std::string& block);

    size_t echoed_count_ = 0;  // characters the last GetEcho matched
};
