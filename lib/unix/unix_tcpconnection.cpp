// TCP connections and wake-ups for socket streams, on Linux sockets and an eventfd.
#include "qTcpConnection.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "unix_ipv4.h"

namespace {

bool is_lost(int error) {
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == EPIPE || error == ECONNABORTED;
}
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Connects a fresh socket with a bounded wait; the socket is non-blocking from here on.
// Returns the error number of a failed connect (0 on success).
int connect_bounded(int fd, const sockaddr_in& address, uint32_t timeout_ms) {
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) != 0) return errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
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

// Every call but the waiting receive passes MSG_DONTWAIT and so never blocks. The waiting
// receive blocks in the kernel for at most one slice (SO_RCVTIMEO): a caller waiting for its
// reply then needs one system call instead of a wait and a read.
bool apply_options(int fd, uint32_t read_slice_ms) {
    int on = 1;
    int off = 0;
    timeval slice{static_cast<time_t>(read_slice_ms / 1000), static_cast<suseconds_t>(read_slice_ms % 1000) * 1000};
    linger reset_on_close{1, 0};  // a close resets the connection at once instead of lingering
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close) == 0 &&
           ioctl(fd, FIONBIO, &off) == 0;
}

// Drains the wake counter; true when a wake-up was pending.
bool take_wake(int wake) {
    uint64_t count = 0;
    return read(wake, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

}  // namespace

qErr qTcpConnection_Open(uint32_t address, uint16_t port, uint32_t connectTimeoutMs, uint32_t readSliceMs,
                         int* connection) {
    int fresh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fresh < 0) return qErrIO;
    int error = connect_bounded(fresh, unix_ipv4_Endpoint(address, port), connectTimeoutMs);
    if (error != 0) {
        close(fresh);
        bool refused = error == EAGAIN || error == ECONNRESET || error == ETIMEDOUT || error == ECONNREFUSED;
        return refused ? qErrConnection : qErrIO;
    }
    if (!apply_options(fresh, readSliceMs)) {
        close(fresh);
        return qErrIO;
    }
    *connection = fresh;
    return qErrNone;
}

qErr qTcpConnection_Receive(int connection, void* buffer, size_t size, size_t* received) {
    for (;;) {
        ssize_t count = recv(connection, buffer, size, MSG_DONTWAIT);
        if (count > 0) {
            *received = static_cast<size_t>(count);
            return qErrNone;
        }
        if (count == 0) return qErrConnection;
        if (errno == EINTR) continue;
        if (would_block(errno)) return qErrNotReady;
        if (is_lost(errno)) return qErrConnection;
        return qErrIO;
    }
}

qErr qTcpConnection_ReceiveWaiting(int connection, void* buffer, size_t size, size_t* received) {
    ssize_t count = recv(connection, buffer, size, 0);
    if (count > 0) {
        *received = static_cast<size_t>(count);
        return qErrNone;
    }
    if (count == 0) return qErrConnection;
    if (would_block(errno) || errno == EINTR) return qErrTimeout;  // the slice passed
    if (is_lost(errno)) return qErrConnection;
    return qErrIO;
}

qErr qTcpConnection_Send(int connection, const void* data, size_t length, size_t* sent) {
    for (;;) {
        ssize_t count = send(connection, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            *sent = static_cast<size_t>(count);
            return qErrNone;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count == 0 || would_block(errno)) return qErrNotReady;
        if (is_lost(errno)) return qErrConnection;
        return qErrIO;
    }
}

bool qTcpConnection_WaitWritable(int connection, uint32_t timeoutMs) {
    pollfd waiting{connection, POLLOUT, 0};
    for (;;) {
        int ready = poll(&waiting, 1, static_cast<int>(timeoutMs));
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return false;
    }
}

qErr qTcpConnection_WaitReadable(int connection, int wake, uint32_t timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A closed or reset peer makes the socket readable: the read then reports the loss.
        pollfd waiting[2] = {{connection, POLLIN | POLLRDHUP, 0}, {wake, POLLIN, 0}};
        int ready = poll(waiting, 2, milliseconds_until(deadline));
        if (ready == 0) return qErrTimeout;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return qErrNone;
        }
        if (waiting[1].revents != 0 && take_wake(wake)) return qErrCancel;
        if (waiting[0].revents != 0) return qErrNone;
    }
}

int qTcpConnection_CreateWake() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

qErr qTcpConnection_Wake(int wake) {
    uint64_t one = 1;
    return write(wake, &one, sizeof one) == static_cast<ssize_t>(sizeof one) ? qErrNone : qErrIO;
}

void qTcpConnection_Close(int descriptor) {
    if (descriptor >= 0) close(descriptor);
}
