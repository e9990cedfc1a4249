// The serial download protocol as the i.MX RT1050 boot ROM speaks it: 16-byte commands with
// big-endian fields, optional data phases, and answers of a 4-byte security (HAB) status followed
// by a 4-byte status or the data read. Over USB HID the commands arrive as report 1, file and DCD
// data as report 2, and the answers leave as report 3 (the security status) and report 4 (64 bytes
// of status or data); over a UART the same bytes travel without report ids.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imx_boot_rom {

constexpr size_t kCommandBytes = 16;

enum CommandType : uint16_t {
    kReadRegister = 0x0101,
    kWriteRegister = 0x0202,
    kWriteFile = 0x0404,
    kErrorStatus = 0x0505,
    kDcdWrite = 0x0A0A,
    kJumpAddress = 0x0B0B,
};

// Security configuration, sent before every answer.
constexpr uint32_t kHabClosed = 0x12343412;
constexpr uint32_t kHabOpen = 0x56787856;

// Status words.
constexpr uint32_t kFileComplete = 0x88888888;
constexpr uint32_t kWriteRegisterComplete = 0x128A8A12;
constexpr uint32_t kNoError = 0xF0F0F0F0;
constexpr uint32_t kErrorBadCommand = 0x33333333;      // a command the ROM does not know
constexpr uint32_t kErrorJumpNotLoaded = 0x3C3C3C3C;   // nothing loaded at the jump address
constexpr uint32_t kErrorDataRefused = 0x55555555;     // the ROM gave up a data phase

// The fuse controller's unique-id words as the read-register command reaches them.
constexpr uint32_t kOcotpCfg0Address = 0x401F4410;
constexpr uint32_t kOcotpCfg1Address = 0x401F4420;

// The UART association: the host sends these four bytes before its first command and the ROM
// sends them back.
constexpr uint8_t kAssociationBytes[4] = {0x23, 0x45, 0x45, 0x23};

// HID report ids and sizes (without the id).
constexpr uint8_t kCommandReport = 1;
constexpr uint8_t kDataReport = 2;
constexpr uint8_t kSecurityReport = 3;
constexpr uint8_t kStatusReport = 4;
constexpr size_t kDataReportBytes = 1024;
constexpr size_t kSecurityReportBytes = 4;
constexpr size_t kStatusReportBytes = 64;

constexpr uint16_t kBootRomVendorId = 0x1FC9;
constexpr uint16_t kBootRomProductId = 0x0130;

}  // namespace imx_boot_rom
