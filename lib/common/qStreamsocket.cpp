#include "qStreamsocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>


namespace {

constexpr uint32_t SOCKET_CONNECTED = 0x1;  // flags bit 0

// The reader thread uses get while the writer thread (and callers writing directly) use write.
// A peer that closes or resets the connection ends it for both: the first to see it clears the
// connected flag, and every later call reports the lost connection. The descriptor stays open
// until the stream is deleted, so no thread ever holds a closed or reused number.
struct SocketStream {
    uint16_t valid = qSOCKETCHECK;
    sockaddr_in address{};
    uint16_t port = 0;
    std::atomic<uint32_t> flags{0};
    int descriptor = -1;
    int wake = -1;  // eventfd: interrupts a wait for readability
};

SocketStream* socket_record(void* reference) {
    auto* record = static_cast<SocketStream*>(reference);
    return (record != nullptr && record->valid == qSOCKETCHECK) ? record : nullptr;
}

bool connected(const SocketStream* record) { return (record->flags & SOCKET_CONNECTED) != 0; }

bool is_lost(int error) {
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == EPIPE || error == ECONNABORTED;
}
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

qErr lose_connection(SocketStream* record) {
    record->flags &= ~SOCKET_CONNECTED;
    return qErrConnection;
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Connects a fresh socket with a bounded wait; the socket is non-blocking from here on.
// Returns the error number of a failed connect (0 on success).
int connect_bounded(int fd, const sockaddr_in& address) {
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) != 0) return errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qSOCKET_CONNECT_TIMEOUT_MS);
    pollfd waiting{fd, POLLOUT, 0};
    for (;;) {
        int ready = poll(&waiting, 1, milliseconds_until(deadline));
        if (ready == 0) return ETIMEDOUT;
        if (ready > 0) break;
        if (errno != EINTR) return errno;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

// Every call but the waiting read passes MSG_DONTWAIT and so never blocks. The waiting read
// blocks in the kernel for at most one slice (SO_RCVTIMEO): a caller waiting for its reply then
// needs one system call instead of a wait and a read.
qErr apply_options(int fd) {
    int on = 1;
    int off = 0;
    timeval slice{0, qSOCKET_READ_SLICE_MS * 1000};
    linger reset_on_close{1, 0};  // a close resets the connection at once instead of lingering
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close) != 0 ||
        ioctl(fd, FIONBIO, &off) != 0) {
        return qErrIO;
    }
    return qErrNone;
}

qErr socket_connect(SocketStream* record) {
    int fresh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fresh < 0) return qErrIO;
    int error = connect_bounded(fresh, record->address);
    if (error != 0) {
        close(fresh);
        bool refused = error == EAGAIN || error == ECONNRESET || error == ETIMEDOUT || error == ECONNREFUSED;
        return refused ? qErrConnection : qErrIO;
    }
    if (apply_options(fresh) != qErrNone) {
        close(fresh);
        return qErrIO;
    }
    record->descriptor = fresh;
    record->flags |= SOCKET_CONNECTED;
    return qErrNone;
}

// Receives without blocking. qErrNone with `*received` above 0; qErrNotReady when nothing is
// waiting; qErrConnection once the peer has closed (cleanly or with a reset): nothing will
// ever come on this connection again.
qErr receive(SocketStream* record, void* buffer, size_t size, int flags, size_t* received) {
    if (!connected(record)) return qErrConnection;
    for (;;) {
        ssize_t count = recv(record->descriptor, buffer, size, flags | MSG_DONTWAIT);
        if (count > 0) {
            *received = static_cast<size_t>(count);
            return qErrNone;
        }
        if (count == 0) return lose_connection(record);
        if (errno == EINTR) continue;
        if (would_block(errno)) return qErrNotReady;
        if (is_lost(errno)) return lose_connection(record);
        return qErrIO;
    }
}

qErr socket_get(uint8_t* byte, void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    size_t received = 0;
    return receive(record, byte, 1, 0, &received);
}

qErr socket_read_available(uint8_t* buffer, size_t capacity, size_t* count, void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    return receive(record, buffer, capacity, 0, count);
}

qErr socket_wait_readable(uint32_t timeout_ms, void* reference);

qErr socket_read_waiting(uint8_t* buffer, size_t capacity, size_t* count, uint32_t timeout_ms, void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    if (!connected(record)) return qErrConnection;
    if (timeout_ms < qSOCKET_READ_SLICE_MS) {
        // Shorter than a slice: a blocking read could overrun the caller's time.
        if (socket_wait_readable(timeout_ms, reference) != qErrNone) return qErrTimeout;
        qErr result = receive(record, buffer, capacity, 0, count);
        return result == qErrNotReady ? qErrTimeout : result;
    }
    for (;;) {
        ssize_t received = recv(record->descriptor, buffer, capacity, 0);
        if (received > 0) {
            *count = static_cast<size_t>(received);
            return qErrNone;
        }
        if (received == 0) return lose_connection(record);
        if (would_block(errno) || errno == EINTR) return qErrTimeout;  // the slice passed
        if (is_lost(errno)) return lose_connection(record);
        return qErrIO;
    }
}

// Drains the wake counter; true when an interrupt was pending.
bool take_interrupt(const SocketStream* record) {
    uint64_t count = 0;
    return read(record->wake, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

qErr socket_wait_readable(uint32_t timeout_ms, void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    if (!connected(record)) return qErrNone;  // the read reports it at once
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // A closed or reset peer makes the socket readable: the read then reports the loss.
        pollfd waiting[2] = {{record->descriptor, POLLIN | POLLRDHUP, 0}, {record->wake, POLLIN, 0}};
        int ready = poll(waiting, 2, milliseconds_until(deadline));
        if (ready == 0) return qErrTimeout;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return qErrNone;
        }
        if (waiting[1].revents != 0 && take_interrupt(record)) return qErrCancel;
        if (waiting[0].revents != 0) return qErrNone;
    }
}

qErr socket_interrupt(void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    uint64_t one = 1;
    return write(record->wake, &one, sizeof one) == static_cast<ssize_t>(sizeof one) ? qErrNone : qErrIO;
}

// Waits up to `timeout_ms` for room to send; false when none came.
bool wait_for_room(const SocketStream* record, int timeout_ms) {
    pollfd waiting{record->descriptor, POLLOUT, 0};
    for (;;) {
        int ready = poll(&waiting, 1, timeout_ms);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return false;
    }
}

qErr socket_write(const uint8_t* data, size_t length, void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    if (!connected(record)) return qErrConnection;

    size_t sent_so_far = 0;
    int retries = 0;
    while (sent_so_far < length) {
        ssize_t sent = send(record->descriptor, data + sent_so_far, length - sent_so_far, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            sent_so_far += static_cast<size_t>(sent);
            if (sent_so_far == length) break;
            retries = 1;
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent == 0 || would_block(errno)) {
            ++retries;
        } else if (is_lost(errno)) {
            return lose_connection(record);
        } else {
            return qErrIO;
        }
        // The peer is not taking bytes: give it a bounded number of waits for room, each
        // ending as soon as the socket can take more, then report busy.
        if (retries > qSOCKET_MAX_SEND_RETRY) return qErrBusy;
        wait_for_room(record, qSOCKET_RETRY_DELAY_MS);
    }
    return qErrNone;
}

qErr socket_put(const uint8_t* byte, void* reference) { return socket_write(byte, 1, reference); }

qErr socket_delete(void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    if (record->descriptor >= 0) close(record->descriptor);
    if (record->wake >= 0) close(record->wake);
    record->valid = 0;
    delete record;
    return qErrNone;
}

}  // namespace

qErr qStream_CreateSocket(uint32_t address, uint16_t port, qStream** stream) {
    if (stream == nullptr) return qErrResource;
    *stream = nullptr;
    auto* record = new (std::nothrow) SocketStream;
    if (record == nullptr) return qErrResource;
    record->address.sin_family = AF_INET;
    record->address.sin_port = htons(port);
    record->address.sin_addr.s_addr = address;
    record->port = port;
    record->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (record->wake < 0 || socket_connect(record) != qErrNone) {
        socket_delete(record);
        return qErrResource;
    }
    qStream* made = qStream_Create(socket_get, socket_put, socket_write, socket_delete, record);
    if (made == nullptr) {
        socket_delete(record);
        return qErrResource;
    }
    qStream_SetReadyOperations(made, socket_read_available, socket_wait_readable);
    qStream_SetInterruptOperation(made, socket_interrupt);
    qStream_SetReadWaitingOperation(made, socket_read_waiting);
    *stream = made;
    return qErrNone;
}
