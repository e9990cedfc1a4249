// Return codes, texts and memory map of the LPC17xx ROM boot loader's serial ISP dialogue, as
// NXP publishes them for the part.
#pragma once

#include <cstdint>

namespace lpc_isp {

enum ReturnCode : unsigned {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
    COMPARE_ERROR = 10,
    BUSY = 11,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
    CODE_READ_PROTECTION_ENABLED = 19,
};

constexpr const char* AUTOBAUD_REQUEST = "?";
constexpr const char* SYNCHRONIZED = "Synchronized";
constexpr const char* OK = "OK";
constexpr const char* RESEND = "RESEND";
constexpr const char* LINE_END = "\r\n";
constexpr unsigned UNLOCK_CODE = 23130;

constexpr uint32_t FLASH_BASE = 0x00000000;
constexpr uint32_t FLASH_SIZE = 512 * 1024;
constexpr unsigned SECTOR_COUNT = 30;
constexpr unsigned SMALL_SECTORS = 16;  // sectors 0 to 15
constexpr uint32_t SMALL_SECTOR_SIZE = 4 * 1024;
constexpr uint32_t LARGE_SECTOR_SIZE = 32 * 1024;  // sectors 16 to 29
constexpr uint32_t RAM_BASE = 0x10000000;
constexpr uint32_t RAM_SIZE = 32 * 1024;
// The boot loader keeps its own variables in the first 512 bytes of RAM; writes there are refused.
constexpr uint32_t RAM_RESERVED = 0x200;
constexpr uint32_t FLASH_PAGE = 256;  // a copy's flash address is a multiple of this
constexpr uint32_t COPY_SIZES[] = {256, 512, 1024, 4096};
constexpr uint8_t ERASED = 0xFF;

constexpr unsigned BYTES_PER_LINE = 45;  // a uuencoded line is then 61 characters
constexpr unsigned LINES_PER_CHECKSUM = 20;
constexpr unsigned MAX_LINE = 128;  // longer input lines are cut here

// Flash timing when it is simulated: a sector erase and the programming of one 256-byte page.
constexpr unsigned SECTOR_ERASE_MS = 100;
constexpr unsigned PAGE_PROGRAM_US = 1000;

// Code read protection 1: no reads or compares, no copy into sector 0, only a whole-chip erase.
constexpr uint32_t CRP1_WORD = 0x12345678;

constexpr uint32_t LPC1768_PART_ID = 0x26013F37;

}  // namespace lpc_isp
