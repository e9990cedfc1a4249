/*
 * Plays the far end of a link for tests over a Unix socket pair. The host end is wrapped as a
 * qStream through the host_* callbacks, and the test drives the peer end with send, receive and
 * expect. All callbacks of one stream share a HostEnd holding the descriptor and a StreamCalls
 * counter that the ScriptedPeer also holds, so the counts stay readable after qLink_Create has
 * taken the stream. play walks a script, sending peer bytes and checking host bytes in turn.
 * LoopbackListener passes accepted TCP connections to adopt, which keeps only that descriptor as
 * the peer end.
 */
#include "ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// The reference every host callback receives; host_delete closes its descriptor and frees it, and
// the shared counter outlives it as long as the ScriptedPeer holds its own pointer.
struct HostEnd {
    int descriptor;
    std::shared_ptr<StreamCalls> calls;
};

HostEnd* host_end(void* reference) { return static_cast<HostEnd*>(reference); }

// Maps a non-blocking recv onto qErr: bytes are success, would-block or an interrupt is
// qErrNotReady so the caller can try again, and any other error is qErrIO.
qErr receive_result(ssize_t received) {
    if (received > 0) return qErrNone;
    if (received == 0) return qErrConnection;  // the peer closed: nothing more will come, as on a socket
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? qErrNotReady : qErrIO;
}

// Reads a single byte without blocking; each call is counted so a test can see how often the
// reader fell back to byte-by-byte reads.
qErr host_get(uint8_t* byte, void* reference) {
    HostEnd* end = host_end(reference);
    ++end->calls->gets;
    return receive_result(recv(end->descriptor, byte, 1, MSG_DONTWAIT));
}

// Takes whatever is already queued, up to capacity, in one non-blocking recv; count is written
// only when bytes arrived.
qErr host_read_available(uint8_t* buffer, size_t capacity, size_t* count, void* reference) {
    HostEnd* end = host_end(reference);
    ++end->calls->bursts;
    ssize_t received = recv(end->descriptor, buffer, capacity, MSG_DONTWAIT);
    if (received > 0) *count = static_cast<size_t>(received);
    return receive_result(received);
}

// Blocks in poll for up to timeout_ms; only a zero result from poll becomes qErrTimeout.
qErr host_wait_readable(uint32_t timeout_ms, void* reference) {
    HostEnd* end = host_end(reference);
    ++end->calls->waits;
    pollfd waiting{end->descriptor, POLLIN, 0};
    int ready = poll(&waiting, 1, static_cast<int>(timeout_ms));
    if (ready == 0) return qErrTimeout;
    // A closed peer is readable too: the read then reports the lost connection.
    return qErrNone;
}

// Loops because a stream socket may take only part of the data; MSG_NOSIGNAL turns a closed peer
// into an error return instead of a SIGPIPE.
qErr host_write(const uint8_t* data, size_t length, void* reference) {
    HostEnd* end = host_end(reference);
    size_t sent = 0;
    while (sent < length) {
        ssize_t written = send(end->descriptor, data + sent, length - sent, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return qErrIO;
        sent += static_cast<size_t>(written);
    }
    return qErrNone;
}

qErr host_put(const uint8_t* byte, void* reference) { return host_write(byte, 1, reference); }

// Runs when the stream is destroyed and releases both the host descriptor and the HostEnd the
// constructor allocated.
qErr host_delete(void* reference) {
    HostEnd* end = host_end(reference);
    close(end->descriptor);
    delete end;
    return qErrNone;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Skips every character that is not a hex digit, so separators cost nothing, and pairs digits in
// order: "A d0" gives 0xAD, and the lone trailing 0 is dropped.
std::string bytes(const std::string& text) {
    std::string result;
    int high = -1;
    for (char c : text) {
        int digit = hex_digit(c);
        if (digit < 0) continue;
        if (high < 0) {
            high = digit;
        } else {
            result.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return result;
}

std::string repeated(const std::string& part, size_t count) {
    std::string result;
    for (size_t i = 0; i < count; ++i) result += part;
    return result;
}

// Each byte becomes two upper-case digits and a space, which with the terminator needs all four
// chars of pair; the last space is popped, so "\x01\xFF" gives "01 FF".
std::string hex(const std::string& data) {
    std::string text;
    char pair[4];
    for (unsigned char c : data) {
        snprintf(pair, sizeof pair, "%02X ", c);
        text += pair;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

// ends[0] becomes the host end and ends[1] the peer end. When socketpair fails, the peer stays -1
// and host_ stays null, so receives come back empty after their timeout.
ScriptedPeer::ScriptedPeer(const SocketPairOptions& options) : calls_(std::make_shared<StreamCalls>()) {
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    peer_ = ends[1];
    auto* end = new HostEnd{ends[0], calls_};
    host_ = qStream_Create(host_get, host_put, host_write, host_delete, end);
    qStream_SetReadyOperations(host_, options.burst_reads ? host_read_available : nullptr,
                               options.readiness_wait ? host_wait_readable : nullptr);
}

// Destroys the host stream only while it is still held here; once taken, its new owner destroys
// it.
ScriptedPeer::~ScriptedPeer() {
    if (host_ != nullptr) qStream_Destroy(&host_);
    close_peer();
}

// Builds a default peer and drops its fresh socket pair, so the result has no host stream and its
// counters stay at zero; from here on the peer closes the adopted descriptor.
std::unique_ptr<ScriptedPeer> ScriptedPeer::adopt(int descriptor) {
    auto peer = std::make_unique<ScriptedPeer>();
    if (peer->host_ != nullptr) qStream_Destroy(&peer->host_);
    peer->close_peer();
    peer->peer_ = descriptor;
    return peer;
}

// Hands the stream over once; later calls return null, and the destructor no longer touches it.
qStream* ScriptedPeer::take_host_stream() {
    qStream* taken = host_;
    host_ = nullptr;
    return taken;
}

void ScriptedPeer::send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t written = ::send(peer_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        // A pseudo-terminal is no socket.
        if (written < 0 && errno == ENOTSOCK) written = write(peer_, data.data() + sent, data.size() - sent);
        // Stops silently at the first failed write, leaving the rest unsent.
        if (written <= 0) return;
        sent += static_cast<size_t>(written);
    }
}

// The time left is recomputed on each pass, so timeout bounds the whole receive rather than each
// read. No read asks for more than is still missing, so bytes past count stay queued for the next
// call. The result is short on timeout or when the host closes.
std::string ScriptedPeer::receive(size_t count, std::chrono::milliseconds timeout) {
    std::string received;
    auto deadline = Clock::now() + timeout;
    while (received.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd waiting{peer_, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left)) != 1) break;
        char buffer[4096];
        ssize_t got = read(peer_, buffer, std::min(sizeof buffer, count - received.size()));
        if (got <= 0) break;
        received.append(buffer, static_cast<size_t>(got));
    }
    return received;
}

// There is no overall limit: each poll waits the full quiet period again, so a host that keeps
// sending keeps this loop running.
std::string ScriptedPeer::receive_until_quiet(std::chrono::milliseconds quiet) {
    std::string received;
    for (;;) {
        pollfd waiting{peer_, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(quiet.count())) != 1) break;
        char buffer[4096];
        ssize_t got = read(peer_, buffer, sizeof buffer);
        if (got <= 0) break;
        received.append(buffer, static_cast<size_t>(got));
    }
    return received;
}

// Reads only as many bytes as expected, so anything the host sent beyond them is left for the next
// expectation.
std::string ScriptedPeer::expect(const std::string& expected, std::chrono::milliseconds timeout) {
    std::string got = receive(expected.size(), timeout);
    if (got == expected) return "";
    return "host sent [" + hex(got) + "], expected [" + hex(expected) + "]";
}

// Stops at the first HostSends mismatch and reports its zero-based index; PeerSends steps do not
// check whether their bytes went out.
std::string ScriptedPeer::play(const std::vector<Step>& script) {
    for (size_t i = 0; i < script.size(); ++i) {
        const Step& step = script[i];
        if (step.direction == Direction::PeerSends) {
            send(step.data);
            continue;
        }
        std::string failure = expect(step.data);
        if (!failure.empty()) return "step " + std::to_string(i) + ": " + failure;
    }
    return "";
}

// Setting -1 makes later calls and the destructor skip the close.
void ScriptedPeer::close_peer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
}

// Binds port 0 on loopback so the system picks a free port, then reads it back with getsockname.
// SO_RCVBUF is set before listen so accepted sockets start with it. If any step fails, the socket
// is closed and the constructor throws.
LoopbackListener::LoopbackListener(int receive_buffer) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Accepted connections inherit it.
    if (receive_buffer > 0) setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (listener_ >= 0) close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (listener_ >= 0) close(listener_);
}

std::unique_ptr<ScriptedPeer> LoopbackListener::accept_peer(std::chrono::milliseconds timeout) {
    int connection = accept_descriptor(timeout);
    return connection < 0 ? nullptr : ScriptedPeer::adopt(connection);
}

// Polls first, so a test whose client never connects gets -1 after the timeout instead of hanging
// in accept.
int LoopbackListener::accept_descriptor(std::chrono::milliseconds timeout) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
}

uint32_t loopback_address() { return htonl(INADDR_LOOPBACK); }

}  // namespace test_support
