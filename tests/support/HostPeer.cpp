/*
 * Wraps one file descriptor, either a TCP socket or a serial device set to raw mode, as the host
 * end of a test link. The object owns the descriptor: a move hands it on and leaves -1 behind, and
 * the destructor closes it. send writes every byte or throws. Each reading method waits with poll
 * against a steady-clock deadline, so none can block past its time-out. expect_exchanges builds on
 * send and read to play a scripted dialogue, then listens for kQuietTime to catch bytes the module
 * should not have sent.
 */
#include "HostPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

namespace test_support {

namespace {

// expect_exchanges listens this long after the last step, so a reply that arrives later than this
// is not caught.
constexpr std::chrono::milliseconds kQuietTime{100};  // how long "nothing more" is waited for

// Reads errno when called, so it has to be built straight after the call that failed.
std::runtime_error failure(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

HostPeer HostPeer::connect_tcp(uint16_t port, const std::string& address) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs the test process runs.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw failure("socket");
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        throw failure("connect to " + address + ":" + std::to_string(port));
    }
    int on = 1;
    // With Nagle's algorithm off, each short request leaves at once instead of waiting to be
    // merged with later writes.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return HostPeer(fd);
}

HostPeer HostPeer::open_serial(const std::string& path) {
    // O_NOCTTY stops the device from becoming the controlling terminal of the test process.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw failure("open " + path);
    termios settings{};
    tcgetattr(fd, &settings);
    // Raw mode turns off echo, line buffering and character translation, so every byte passes
    // through unchanged in both directions.
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
    return HostPeer(fd);
}

// The moved-from object holds -1, so its destructor closes nothing.
HostPeer::HostPeer(HostPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The self-move check keeps the descriptor from being closed and then taken back as -1.
HostPeer& HostPeer::operator=(HostPeer&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

HostPeer::~HostPeer() {
    if (fd_ >= 0) ::close(fd_);
}

// write may take only part of the buffer, so the loop goes on from the first unsent byte. EINTR is
// retried, and a result of 0 or any other error throws.
void HostPeer::send(const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t count = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw failure("write");
        sent += static_cast<size_t>(count);
    }
}

// Returns at most count bytes, and fewer if the deadline passes, poll fails or the peer closes. It
// asks read for no more than is still missing, so bytes past count stay queued for the next call.
Bytes HostPeer::read(size_t count, std::chrono::milliseconds timeout) {
    Bytes bytes;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) break;
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
        uint8_t buffer[512];
        ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (got <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

// Unlike read, this has no byte target. It gathers everything that arrives until wait runs out,
// 512 bytes per read at most.
Bytes HostPeer::read_for(std::chrono::milliseconds wait) {
    Bytes bytes;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
        uint8_t buffer[512];
        ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

// Bytes that arrive are read and thrown away until end of file or a hard error shows the
// connection is gone. EINTR and EAGAIN only start another round.
bool HostPeer::closed_within(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
        uint8_t buffer[512];
        ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

// Like closed_within, but ECONNRESET is reported apart from an orderly close, so a test can tell
// an abort from a shutdown.
HostPeer::Ending HostPeer::ending_within(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return Ending::StillOpen;
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return Ending::StillOpen;
        uint8_t buffer[512];
        ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got == 0) return Ending::Closed;
        if (got < 0 && errno == ECONNRESET) return Ending::Reset;
        if (got < 0 && errno != EINTR && errno != EAGAIN) return Ending::Closed;
    }
}

// Each step is sent in turn. Its expected reply decides how many bytes to read, using read's
// default time-out.
void expect_exchanges(HostPeer& peer, const std::vector<Exchange>& steps) {
    for (const Exchange& step : steps) {
        SCOPED_TRACE(step.what);
        peer.send(step.host_sends);
        BytePattern expected(step.module_answers);
        // An empty pattern means the step expects no reply, so the next step is sent without
        // waiting.
        if (expected.size() == 0) continue;
        Bytes answer = peer.read(expected.size());
        EXPECT_TRUE(expected.matches(answer)) << "sent     " << step.host_sends << "\nexpected " << expected.text()
                                              << "\nreceived " << text_of(answer);
    }
    // Any byte that arrives within kQuietTime after the last step fails the test.
    Bytes stray = peer.read_for(kQuietTime);
    EXPECT_TRUE(stray.empty()) << "unexpected bytes after the exchange: " << text_of(stray);
}

}  // namespace test_support
