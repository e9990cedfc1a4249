// Recovery of an LPC part through its serial in-system programming: the device serial number
// words are its fingerprint, and the firmware goes into flash through the RAM staging buffer.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "Log.h"
#include "NXPSerial.h"
#include "UpdaterRecovery.h"

namespace {

// The whole flash of the part: 16 sectors of 4 KB and 14 of 32 KB.
constexpr int FIRST_FLASH_SECTOR = 0;
constexpr int LAST_FLASH_SECTOR = 29;
// Flash is written through the staging buffer this many bytes at a time.
constexpr uint32_t STAGING_CHUNK = 4096;
// A firmware block with a payload of this size marks the end of a recovery image.
constexpr uint32_t END_MARKER_PAYLOAD = 4;
// What erased flash reads as: the staging buffer is filled with it past the image's last byte.
constexpr uint8_t ERASED_FLASH_BYTE = 0xFF;
constexpr uint32_t RESET_ADDRESS = 0;
// The recovery's own failures go to the log under this package.
constexpr uint32_t DEBUG_RECOVERY_ERROR = DEBUG_Network_Link;

// The port could not be opened (or opened again at the programming rate): logged as it always
// was, and recorded.
bool connect_failed(const std::string& port, qErr result, OperationReport& report) {
    Log::log(DEBUG_RECOVERY_ERROR, "Could not connect to %s\n", port.c_str());
    RecordFailure(report, STEP_CONNECT, result, "Could not connect to " + port);
    return false;
}

// Stages one chunk in RAM and copies it to flash at `address`. The copy moves a whole copy unit,
// so a short last chunk is padded with erased bytes: flash past the image stays erased instead of
// taking whatever the buffer held from the chunk before, and the write stays a whole number of words.
// A failure is recorded in the report.
bool program_chunk(NXPSerialClass& nxp, uint32_t address, const uint8_t* data, uint32_t count,
                   OperationReport& report) {
    const uint32_t staged = NXPSerialClass::CopyLength(count);
    std::vector<uint8_t> buffer(data, data + count);
    buffer.resize(std::max(staged, count), ERASED_FLASH_BYTE);

    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(count), address);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(buffer.size()),
             NXPSerialClass::WRITE_ADDRESS);
    qErr result = nxp.Write(NXPSerialClass::WRITE_ADDRESS, static_cast<uint32_t>(buffer.size()), buffer.data());
    if (result != qErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        RecordFailure(report, STEP_FIRMWARE, result, "Write to RAM failed");
        return false;
    }
    const int first_sector = NXPSerialClass::SectorFromAddress(address);
    const int last_sector = NXPSerialClass::SectorFromAddress(address + count - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first_sector, last_sector);
    result = nxp.Prepare(first_sector, last_sector);
    if (result != qErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        RecordFailure(report, STEP_FIRMWARE, result, "Prepare failed");
        return false;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(staged),
             NXPSerialClass::WRITE_ADDRESS, address);
    result = nxp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, staged);
    if (result != qErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        RecordFailure(report, STEP_FIRMWARE, result, "Transfer to flash failed");
        return false;
    }
    return true;
}

// The boot loader keeps the rate it synchronised at, the fingerprint's: bytes at any other rate
// never reach it. When the port was opened at another programming rate, the loader is told that
// rate at its own first, then the port follows. False (logged) when the loader cannot be switched.
bool follow_to_programming_rate(NXPSerialClass& nxp, const std::string& port, OperationReport& report) {
    const uint32_t programming_rate = nxp.baud_rate;
    if (programming_rate == FINGERPRINT_BAUD) return true;
    qErr result = nxp.Connect(port, FINGERPRINT_BAUD);
    if (result != qErrNone) return connect_failed(port, result, report);
    Log::log(DEBUG_Updater, "\n\tSwitch the boot loader to %u baud:\n", programming_rate);
    result = nxp.SetBaudRate(programming_rate);
    if (result != qErrNone) {
        Log::log(DEBUG_RECOVERY_ERROR, "Could not switch the boot loader to %u baud\n", programming_rate);
        RecordFailure(report, STEP_CONNECT, result,
                      "Could not switch the boot loader to " + std::to_string(programming_rate) + " baud");
        return false;
    }
    result = nxp.Connect(port, programming_rate);
    if (result != qErrNone) return connect_failed(port, result, report);
    return true;
}

// A step that prepares the flash failed: logged as it always was, and recorded.
bool erase_failed(const char* what, qErr result, OperationReport& report) {
    Log::log(DEBUG_RECOVERY_ERROR, "%s\n", what);
    RecordFailure(report, STEP_ERASE, result, what);
    return false;
}

}  // namespace

bool _get_fingerprint_lpc(std::string port, unsigned baud, Fingerprint& out) {
    NXPSerialClass nxp;
    qErr result = nxp.Connect(port, baud);
    if (result != qErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", result);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    result = nxp.Sync();
    if (result != qErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", result);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    result = nxp.GetDeviceID();
    if (result != qErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    std::copy(std::begin(nxp.serialNumber), std::end(nxp.serialNumber), std::begin(out.words));
    return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, std::string& port, unsigned baud,
                           Fingerprint& /*fingerprint: the image was decoded with it already*/, OperationReport& report) {
    NXPSerialClass nxp;
    if (const qErr result = nxp.Connect(port, baud); result != qErrNone) return connect_failed(port, result, report);
    if (!follow_to_programming_rate(nxp, port, report)) return false;
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (const qErr result = nxp.Unlock(); result != qErrNone) return erase_failed("Could not unlock", result, report);
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (const qErr result = nxp.Prepare(FIRST_FLASH_SECTOR, LAST_FLASH_SECTOR); result != qErrNone) {
        return erase_failed("Could not prepare", result, report);
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (const qErr result = nxp.Erase(FIRST_FLASH_SECTOR, LAST_FLASH_SECTOR); result != qErrNone) {
        return erase_failed("Could not erase", result, report);
    }
    // Without the echo every data line costs half the wire time.
    nxp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.path.c_str());

    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // The last firmware block of a recovery image is its end marker, so it is not counted.
    const int count = static_cast<int>(blocks.size()) - 1;
    int k = 1;
    unsigned total = 0;
    for (const BirdBlock& block : blocks) {
        const uint32_t length = block.PayloadLength();
        if (length == END_MARKER_PAYLOAD) break;
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferring firmware block %d of %d, %d bytes", k,
                        count, static_cast<int>(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(length),
                 block.address);
        uint32_t address = block.address;
        for (uint32_t offset = 0; offset < length;) {
            const uint32_t chunk = std::min(STAGING_CHUNK, length - offset);
            if (!program_chunk(nxp, address, block.Payload() + offset, chunk, report)) {
                display.display_progress(false);
                return false;
            }
            address += chunk;
            offset += chunk;
            display.update_progress(static_cast<double>(offset) / static_cast<double>(length), nullptr);
        }
        display.display_progress(false);
        total += length;
        ++k;
    }
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferred %d blocks, %d total bytes", count,
                    static_cast<int>(total));

    // The flash holds the firmware by now; an echo that cannot be switched back on is reported, and
    // the part is still started.
    const qErr echo = nxp.SetEcho(true);
    if (echo != qErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Recovery Error transfering data to device ==> [%d, %s]",
                        echo, qError_GetErrorText(echo));
    } else {
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "Rebooting Device");
        nxp.ExecuteFrom(RESET_ADDRESS);
    }
    return true;
}
