/*
 * Drives the boot ROM's serial download protocol over USB HID. init starts hidapi once and opens
 * the first device with the given vendor and product ids. Writes pass whole reports to hid_write,
 * and reads gather reports until one read times out. getDataFromBuffer then takes a little-endian
 * word out of a gathered answer, which must be exactly the security status report followed by one
 * status or value report.
 */
#include "HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include <algorithm>

#include "Log.h"
#include "SDPLoader.h"
#include "qByteOrder.h"

namespace {

constexpr uint8_t SECURITY_STATUS_REPORT_ID = 3;
constexpr size_t SECURITY_STATUS_REPORT_BYTES = 5;  // report id + the 4-byte security status
// A whole answer: the security status report, then the status or value report.
constexpr size_t ANSWER_BYTES = SECURITY_STATUS_REPORT_BYTES + MAX_READ_BYTES;
// The answer's word starts after the 5 security status bytes and the id byte of the report that
// follows them, so index 0 reads bytes 6 to 9.
constexpr size_t ANSWER_WORD_OFFSET = 6;

}  // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendor_id, uint16_t product_id) : vendor_id_(vendor_id), product_id_(product_id) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (handle_ != nullptr) hid_close(handle_);
    // hid_exit is called only when hid_init succeeded here.
    if (hidapi_started_) hid_exit();
}

bool HID_SDPLoader::init() {
    if (!hidapi_started_) hidapi_started_ = hid_init() == 0;
    if (!hidapi_started_) return false;
    if (handle_ == nullptr) handle_ = hid_open(vendor_id_, product_id_, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
    return handle_ != nullptr;
}

int64_t HID_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
    if (handle_ == nullptr || bytes.empty()) return -1;
    return hid_write(handle_, bytes.data(), bytes.size());
}

int64_t HID_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeout_ms) {
    if (handle_ == nullptr) return 0;
    int64_t appended = 0;
    // Reading goes on until one read returns nothing within timeout_ms, so a timeout of 0 takes
    // only the reports already waiting.
    for (;;) {
        uint8_t report[MAX_READ_BYTES] = {};
        const int length = hid_read_timeout(handle_, report, sizeof report, timeout_ms);
        if (length <= 0) break;
        // The security status report carries 4 bytes whatever length the device gives it.
        const size_t kept = report[0] == SECURITY_STATUS_REPORT_ID ? SECURITY_STATUS_REPORT_BYTES : static_cast<size_t>(length);
        bytes.insert(bytes.end(), report, report + std::min(kept, sizeof report));
        appended += static_cast<int64_t>(std::min(kept, sizeof report));
    }
    return appended;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t index, uint32_t& value) {
    if (bytes.size() != ANSWER_BYTES || index > MAX_ANSWER_INDEX) return false;
    const size_t first = index + ANSWER_WORD_OFFSET;
    uint32_t word = 0;
    if (!qByteOrder_GetLittle32(bytes.data(), bytes.size(), first, &word)) return false;
    // The word is ORed in, so callers start value at 0.
    value |= word;
    return true;
}
