// The i.MX RT1050 boot ROM's serial download protocol, as the recovery uses it: check that the ROM
// answers, write a loader into its RAM, start it, and read the fuse words that identify the chip.
// Every command and answer is dumped to the diagnostic log under DEBUG_iMXSerial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "SDPLoader_Interface.h"

namespace IMX1050 {
constexpr uint16_t VID = 0x1FC9;  // the boot ROM's HID device
constexpr uint16_t PID = 0x0130;
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000;  // fuse controller
constexpr uint32_t CFG0_OFFSET = 0x410;              // the two unique-id fuse words
constexpr uint32_t CFG1_OFFSET = 0x420;
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
}  // namespace IMX1050

constexpr size_t MAX_COMMAND_BYTES = 17;  // report id + 16 command bytes
constexpr size_t MAX_READ_BYTES = 65;     // report id + 64 bytes
constexpr size_t MAX_WRITE_BYTES = 1024;  // file bytes per data report

class SDPLoader {
public:
    // Result codes of init, writeLoader and getFingerprint.
    static constexpr int SUCCESS = 0;
    static constexpr int NO_TRANSPORT = 1;
    static constexpr int NO_ANSWER = 2;
    static constexpr int DEVICE_TALKED_DURING_DATA = 3;
    static constexpr int TRANSFER_INCOMPLETE = 4;
    static constexpr int TRANSPORT_NOT_OPEN = 6;
    static constexpr int FUSE_UNREADABLE = 7;

    SDPLoader() = default;
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership of `loader`; false (ownership not taken) when it is null or one is set.
    bool setLoader(SDPLoader_Interface* loader);
    // 0 when the transport opened, 6 when it did not, 1 when there is none.
    int init();
    // 0, or 2 (the ROM does not answer), 3 (it talked during the data phase), 4 (not complete).
    int writeLoader(std::vector<uint8_t> data, uint32_t address);
    // The ROM stops answering once the loader runs, so the answer is not examined.
    void startLoader(uint32_t address);
    // The two unique-id fuse words, CFG0 in the low half; 0, 2 or 7.
    int getFingerprint(uint64_t& fingerprint);

private:
    bool _isConnectionAlive();
    int64_t _send(const std::vector<uint8_t>& report);
    int64_t _receive(std::vector<uint8_t>& answer, int timeout_ms);
    bool _readStatusWithin(std::vector<uint8_t>& answer, uint32_t& status);

    SDPLoader_Interface* loader_ = nullptr;
};
