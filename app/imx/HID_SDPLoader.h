// The boot ROM's USB HID device through hidapi: command and data reports out, the security
// status (report 3) and the status or value (report 4) in.
#pragma once

#include <cstdint>

#include "SDPLoader_Interface.h"

typedef struct hid_device_ hid_device;

class HID_SDPLoader : public SDPLoader_Interface {
public:
    HID_SDPLoader(uint16_t vendor_id, uint16_t product_id);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    int64_t writeData(const std::vector<uint8_t>& bytes) override;
    int64_t readData(std::vector<uint8_t>& bytes, int timeout_ms) override;
    // Only a whole answer (report 3 as 5 bytes, report 4 as 65) is accepted.
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t index, uint32_t& value) override;

private:
    hid_device* handle_ = nullptr;
    bool hidapi_started_ = false;
    uint16_t vendor_id_;
    uint16_t product_id_;
};
