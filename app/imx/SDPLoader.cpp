/*
 * Talks the boot ROM's serial download protocol through the SDPLoader_Interface that setLoader
 * hands over, which this object then owns and deletes. Each request is a 17-byte command report.
 * writeLoader first checks that the ROM answers an error-status request, then sends the write-file
 * command and streams the image in data reports while making sure the ROM stays silent, and
 * finally waits for the completion status. startLoader sends the jump command, and getFingerprint
 * reads two fuse words. setLoader must come before init and every other call, and reports sent or
 * received are dumped when the debug log is active.
 */
#include "SDPLoader.h"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "Log.h"

namespace {

// Command types, each sent as its byte twice.
constexpr uint16_t READ_REGISTER = 0x0101;
constexpr uint16_t WRITE_FILE = 0x0404;
constexpr uint16_t ERROR_STATUS = 0x0505;
constexpr uint16_t JUMP_ADDRESS = 0x0B0B;

constexpr uint8_t COMMAND_REPORT_ID = 1;
constexpr uint8_t DATA_REPORT_ID = 2;
constexpr uint8_t FORMAT_32_BIT = 0x20;
constexpr uint32_t REGISTER_BYTES = 4;

// The status word the ROM sends once the whole file has arrived; any other value, or no answer,
// makes writeLoader fail.
constexpr uint32_t STATUS_COMPLETE = 0x88888888;
constexpr int LIVENESS_ATTEMPTS = 5;
constexpr int ANSWER_WAIT_MS = 100;
// While bytes may still be on their way to the ROM, the final status is looked for this often.
constexpr int FOLLOW_UP_READ_MS = 2;
// Room for a port clock a few per cent slow and for pauses in the far end's reading.
constexpr int WIRE_TIME_MARGIN_PERCENT = 25;
constexpr size_t DUMP_CHUNK_CHARACTERS = 1500;  // well inside one log line

// A 17-byte command report: report id, then the 16 command bytes with big-endian fields.
std::vector<uint8_t> command(uint16_t type, uint32_t address, uint8_t format, uint32_t count) {
    // For example, command(READ_REGISTER, 0x12345678, FORMAT_32_BIT, 4) gives 01, then 01 01, then
    // 12 34 56 78, then 20, then 00 00 00 04, with zeros to the end of the report.
    std::vector<uint8_t> report(MAX_COMMAND_BYTES, 0);
    report[0] = COMMAND_REPORT_ID;
    report[1] = static_cast<uint8_t>(type >> 8);
    report[2] = static_cast<uint8_t>(type);
    for (int i = 0; i < 4; ++i) {
        report[3 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
        report[8 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
    }
    report[7] = format;
    return report;
}

void dump(const std::vector<uint8_t>& bytes) {
    // Nothing is formatted when the log is off; otherwise the hex text is split into log lines of
    // about 1500 characters.
    if (!Log::IsActive(DEBUG_iMXSerial)) return;
    std::string text;
    char byte_text[8];
    for (uint8_t byte : bytes) {
        std::snprintf(byte_text, sizeof byte_text, "%X ", byte);
        text += byte_text;
        if (text.size() >= DUMP_CHUNK_CHARACTERS) {
            Log::log(DEBUG_iMXSerial, "%s", text.c_str());
            text.clear();
        }
    }
    text += "\n";
    Log::log(DEBUG_iMXSerial, "%s", text.c_str());
}

}  // namespace

SDPLoader::~SDPLoader() { delete loader_; }

bool SDPLoader::setLoader(SDPLoader_Interface* loader) {
    // Only the first non-null loader is taken; once accepted it belongs to this object and is
    // deleted with it.
    if (loader == nullptr || loader_ != nullptr) return false;
    loader_ = loader;
    return true;
}

int SDPLoader::init() {
    if (loader_ == nullptr) return NO_TRANSPORT;
    return loader_->init() ? SUCCESS : TRANSPORT_NOT_OPEN;
}

int64_t SDPLoader::_send(const std::vector<uint8_t>& report) {
    const int64_t written = loader_->writeData(report);
    dump(report);
    return written;
}

int64_t SDPLoader::_receive(std::vector<uint8_t>& answer, int timeout_ms) {
    const size_t before = answer.size();
    const int64_t received = loader_->readData(answer, timeout_ms);
    // Only the bytes this read appended are dumped, because callers reuse one answer buffer across
    // several reads.
    if (answer.size() > before) dump(std::vector<uint8_t>(answer.begin() + static_cast<std::ptrdiff_t>(before), answer.end()));
    return received;
}

bool SDPLoader::_isConnectionAlive() {
    if (loader_ == nullptr) return false;
    // Up to five error-status requests are sent, each given 100 ms; any whole answer counts as
    // alive, whatever status it carries.
    for (int attempt = 0; attempt < LIVENESS_ATTEMPTS; ++attempt) {
        const int64_t written = _send(command(ERROR_STATUS, 0, 0, 0));
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
        std::vector<uint8_t> answer;
        const int64_t received = _receive(answer, ANSWER_WAIT_MS);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(received));
        uint32_t status = 0;
        if (loader_->getDataFromBuffer(answer, 0, status)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

bool SDPLoader::_readStatusWithin(std::vector<uint8_t>& answer, uint32_t& status) {
    // A UART may still hold the end of the file when the last write returns; the ROM answers only
    // after it has all of it, so the wait covers what is still in flight at the port's rate.
    const auto in_flight = loader_->pendingWireTime();
    // For example, 400 ms still on the wire gives 400 × 125 / 100 = 500 ms, so the deadline is 600
    // ms after this call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds{ANSWER_WAIT_MS} +
                          in_flight * (100 + WIRE_TIME_MARGIN_PERCENT) / 100;
    // Follow-up reads append to the same buffer, so an answer that arrives in pieces is judged
    // whole once its last piece is in.
    _receive(answer, ANSWER_WAIT_MS);
    while (!loader_->getDataFromBuffer(answer, 0, status)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        _receive(answer, FOLLOW_UP_READ_MS);
    }
    return true;
}

int SDPLoader::writeLoader(std::vector<uint8_t> data, uint32_t address) {
    if (!_isConnectionAlive()) return NO_ANSWER;

    const int64_t command_result = _send(command(WRITE_FILE, address, FORMAT_32_BIT, static_cast<uint32_t>(data.size())));
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(command_result));
    if (command_result <= 0) {
        Log::log(DEBUG_iMXSerial, "Error: the write-file command could not be sent\n");
        return TRANSFER_INCOMPLETE;
    }

    int total = 0;
    int loop = 0;
    size_t consumed = 0;
    std::vector<uint8_t> report;
    report.reserve(MAX_WRITE_BYTES + 1);
    while (consumed < data.size()) {
        // The ROM is silent while it takes a file; anything it says now reports an error.
        std::vector<uint8_t> unexpected;
        // A zero timeout takes only what has already arrived, so this check adds no wait per
        // report.
        const int64_t received = _receive(unexpected, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(received));
        if (received > 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return DEVICE_TALKED_DURING_DATA;
        }
        const size_t chunk = std::min(MAX_WRITE_BYTES, data.size() - consumed);
        // Each data report is the id byte followed by up to MAX_WRITE_BYTES bytes of the file.
        report.assign(1, DATA_REPORT_ID);
        report.insert(report.end(), data.begin() + static_cast<std::ptrdiff_t>(consumed),
                      data.begin() + static_cast<std::ptrdiff_t>(consumed + chunk));
        const int64_t written = _send(report);
        consumed += chunk;
        // total counts the bytes the transport reports as written, which include each report's id
        // byte, and is used only in the log.
        if (written > 0) total += static_cast<int>(written);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 static_cast<ssize_t>(written), total, loop, static_cast<long>(consumed), static_cast<ssize_t>(report.size()));
        ++loop;
        // A report that did not go out whole leaves the ROM waiting for bytes that never come.
        if (written < static_cast<int64_t>(chunk)) {
            Log::log(DEBUG_iMXSerial, "Error: data report %d not written whole (%zd of %zu bytes)\n", loop - 1,
                     static_cast<ssize_t>(written), chunk);
            return TRANSFER_INCOMPLETE;
        }
    }

    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    std::vector<uint8_t> answer;
    uint32_t status = 0;
    // Failing to get a whole answer before the deadline and getting a status other than
    // STATUS_COMPLETE both give TRANSFER_INCOMPLETE.
    const bool answered = _readStatusWithin(answer, status);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    if (answered && status == STATUS_COMPLETE) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return SUCCESS;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return TRANSFER_INCOMPLETE;
}

void SDPLoader::startLoader(uint32_t address) {
    if (loader_ == nullptr) return;
    const int64_t written = _send(command(JUMP_ADDRESS, address, 0, 0));
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(written));
    std::vector<uint8_t> answer;
    // The answer to the jump is read and logged only; startLoader reports nothing back.
    _receive(answer, ANSWER_WAIT_MS);
}

int SDPLoader::getFingerprint(uint64_t& fingerprint) {
    if (!_isConnectionAlive()) return NO_ANSWER;
    // CFG0 fills the low 32 bits and CFG1 the high ones, so words 0x11111111 and 0x22222222 give
    // 0x2222222211111111. The words are ORed in, so fingerprint must start at 0.
    const uint32_t registers[2] = {IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET,
                                   IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET};
    for (int half = 0; half < 2; ++half) {
        _send(command(READ_REGISTER, registers[half], FORMAT_32_BIT, REGISTER_BYTES));
        std::vector<uint8_t> answer;
        _receive(answer, ANSWER_WAIT_MS);
        uint32_t word = 0;
        // A missing or partial answer to either read gives FUSE_UNREADABLE and leaves fingerprint
        // holding whatever was ORed in before.
        if (!loader_->getDataFromBuffer(answer, 0, word)) return FUSE_UNREADABLE;
        fingerprint |= static_cast<uint64_t>(word) << (32 * half);
    }
    return SUCCESS;
}
