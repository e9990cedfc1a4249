// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

namespace fuzz_support {

// A display that takes every message and shows none of them.
class SilentDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

// Reads the input front to back; past its end every read gives 0 or nothing.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    // The next `count` bytes, fewer where the input ends first.
    std::vector<uint8_t> bytes(size_t count) {
        const size_t taken = count < size_ - position_ ? count : size_ - position_;
        std::vector<uint8_t> part(data_ + position_, data_ + position_ + taken);
        position_ += taken;
        return part;
    }
    // A reply or packet as the targets cut them from the input: a length byte (taken modulo
    // `limit` + 1), then that many bytes.
    std::vector<uint8_t> record(size_t limit) { return bytes(byte() % (limit + 1)); }
    std::string rest() {
        std::string text(reinterpret_cast<const char*>(data_ + position_), size_ - position_);
        position_ = size_;
        return text;
    }
    bool empty() const { return position_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// A scratch file for targets whose parser reads a path; removed at exit.
std::string scratch_file(const char* stem);
void write_scratch(const std::string& path, const uint8_t* data, size_t size);

}  // namespace fuzz_support
