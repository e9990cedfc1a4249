// The boot ROM's UART at 115200 baud, 8N1, raw: commands go out without their report id and the
// answers come back as plain bytes, the security status first.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
public:
    // A port that refuses every byte for this long is taken as gone and the write fails.
    static constexpr std::chrono::milliseconds WRITE_STALL_LIMIT{2000};

    explicit Serial_SDPLoader(const std::string& port_path);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    bool init() override;
    int64_t writeData(const std::vector<uint8_t>& bytes) override;
    int64_t readData(std::vector<uint8_t>& bytes, int timeout_ms) override;
    // Accepts any buffer of at least (index + 2) * 4 bytes: the security status and one word.
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t index, uint32_t& value) override;
    std::chrono::milliseconds pendingWireTime() const override;

private:
    std::unique_ptr<PrivateSerial_SDPLoader> serial_;
};
