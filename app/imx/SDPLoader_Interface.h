// The transport beneath the i.MX boot ROM's serial download protocol: USB HID reports or a UART.
// The first byte of every vector handed to writeData is the report id; a UART transport drops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

class SDPLoader_Interface {
public:
    // Closes the transport.
    virtual ~SDPLoader_Interface() = default;
    // True when the device or port is open.
    virtual bool init() = 0;
    // The number of bytes written (a negative value on failure).
    virtual int64_t writeData(const std::vector<uint8_t>& bytes) = 0;
    // Appends what the device answers within `timeout_ms`; returns the number of bytes appended.
    virtual int64_t readData(std::vector<uint8_t>& bytes, int timeout_ms) = 0;
    // The largest index of an answer word.
    static constexpr size_t MAX_ANSWER_INDEX = 15;
    // ORs the answer word at `index` into `value`; false when the buffer is not a whole answer.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t index, uint32_t& value) = 0;
    // How long bytes already accepted by writeData may still take to reach the device. A UART's
    // write returns once the bytes are buffered, not on the wire; USB reports are delivered.
    virtual std::chrono::milliseconds pendingWireTime() const { return std::chrono::milliseconds{0}; }
};
