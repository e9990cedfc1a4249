#include "Serial_SDPLoader_unix.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "Log.h"
#include "qByteOrder.h"

namespace {

constexpr speed_t PORT_SPEED = B115200;
constexpr int64_t PORT_BITS_PER_SECOND = 115200;
constexpr int64_t BITS_PER_BYTE_ON_WIRE = 10;  // start bit, 8 data bits, stop bit
constexpr std::chrono::seconds SETTLE_TIME{1};
constexpr std::chrono::milliseconds WRITE_RETRY_PAUSE{1};
constexpr size_t ANSWER_WORD_OFFSET = 4;  // after the 4-byte security status
constexpr int CLOSED = -1;

using Clock = std::chrono::steady_clock;

}  // namespace

struct PrivateSerial_SDPLoader {
    int fd = CLOSED;
    std::string port_path;  // a copy: the caller's text need not outlive the transport
    struct termios settings {};
    // When the wire is through with every byte handed to the port so far, at the port's rate.
    Clock::time_point wire_free_at{};
};

Serial_SDPLoader::Serial_SDPLoader(const std::string& port_path) : serial_(std::make_unique<PrivateSerial_SDPLoader>()) {
    serial_->port_path = port_path;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (serial_->fd == CLOSED) return;
    tcflush(serial_->fd, TCIOFLUSH);
    close(serial_->fd);
}

bool Serial_SDPLoader::init() {
    if (serial_->fd != CLOSED) return true;
    const int fd = open(serial_->port_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        Log::log(DEBUG_iMXSerial, "Error: cannot open %s\n", serial_->port_path.c_str());
        return false;
    }
    if (!isatty(fd) || tcgetattr(fd, &serial_->settings) != 0) {
        Log::log(DEBUG_iMXSerial, "Error: %s is not a serial port\n", serial_->port_path.c_str());
        close(fd);
        return false;
    }
    struct termios& settings = serial_->settings;
    cfsetispeed(&settings, PORT_SPEED);
    cfsetospeed(&settings, PORT_SPEED);
    settings.c_cflag = (settings.c_cflag & (CBAUD | CBAUDEX)) | CS8 | CREAD | CLOCAL;
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSAFLUSH, &settings);
    // Whatever the port held from before the ROM was listening is stale.
    std::this_thread::sleep_for(SETTLE_TIME);
    tcflush(fd, TCIOFLUSH);
    serial_->fd = fd;
    return true;
}

int64_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& bytes) {
    if (serial_->fd == CLOSED || bytes.empty()) return -1;
    // The report id is a HID matter; the UART carries the command bytes alone.
    const uint8_t* next = bytes.data() + 1;
    size_t remaining = bytes.size() - 1;
    int64_t written = 0;
    Clock::time_point last_progress = Clock::now();
    while (remaining > 0) {
        const ssize_t result = write(serial_->fd, next, remaining);
        if (result > 0) {
            next += result;
            remaining -= static_cast<size_t>(result);
            written += result;
            last_progress = Clock::now();
            continue;
        }
        // A full buffer drains at the port's rate; a port that takes nothing at all for this
        // long has gone (an unplugged adapter), and the write fails instead of hanging.
        if (Clock::now() - last_progress >= WRITE_STALL_LIMIT) {
            Log::log(DEBUG_iMXSerial, "Error: %s took no data for %lld ms; giving up the write\n",
                     serial_->port_path.c_str(), static_cast<long long>(WRITE_STALL_LIMIT.count()));
            break;
        }
        std::this_thread::sleep_for(WRITE_RETRY_PAUSE);
    }
    const auto wire_time = std::chrono::microseconds{written * BITS_PER_BYTE_ON_WIRE * 1000000 / PORT_BITS_PER_SECOND};
    serial_->wire_free_at = std::max(serial_->wire_free_at, Clock::now()) + wire_time;
    return written;
}

int64_t Serial_SDPLoader::readData(std::vector<uint8_t>& bytes, int timeout_ms) {
    if (serial_->fd == CLOSED) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds{std::max(timeout_ms, 0)});
    int64_t count = 0;
    uint8_t byte = 0;
    while (read(serial_->fd, &byte, 1) == 1) {
        bytes.push_back(byte);
        ++count;
    }
    return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& bytes, size_t index, uint32_t& value) {
    if (index > MAX_ANSWER_INDEX || bytes.size() < (index + 2) * 4) return false;
    const size_t first = index + ANSWER_WORD_OFFSET;
    uint32_t word = 0;
    if (!qByteOrder_GetLittle32(bytes.data(), bytes.size(), first, &word)) return false;
    value |= word;
    return true;
}

std::chrono::milliseconds Serial_SDPLoader::pendingWireTime() const {
    const auto remaining = serial_->wire_free_at - Clock::now();
    if (remaining <= Clock::duration::zero()) return std::chrono::milliseconds{0};
    return std::chrono::ceil<std::chrono::milliseconds>(remaining);
}
