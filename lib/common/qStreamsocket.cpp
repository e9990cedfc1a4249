#include "qStreamsocket.h"

#include <atomic>
#include <new>

#include "qTcpConnection.h"

namespace {

constexpr uint32_t SOCKET_CONNECTED = 0x1;  // flags bit 0

// The reader thread uses get while the writer thread (and callers writing directly) use write.
// A peer that closes or resets the connection ends it for both: the first to see it clears the
// connected flag, and every later call reports the lost connection. The descriptor stays open
// until the stream is deleted, so no thread ever holds a closed or reused number.
struct SocketStream {
    uint16_t valid = qSOCKETCHECK;
    uint32_t address = 0;  // network byte order
    uint16_t port = 0;
    std::atomic<uint32_t> flags{0};
    int descriptor = -1;
    int wake = -1;  // interrupts a wait for readability
};

SocketStream* socket_record(void* reference) {
    auto* record = static_cast<SocketStream*>(reference);
    return (record != nullptr && record->valid == qSOCKETCHECK) ? record : nullptr;
}

bool connected(const SocketStream* record) { return (record->flags & SOCKET_CONNECTED) != 0; }

qErr lose_connection(SocketStream* record) {
    record->flags &= ~SOCKET_CONNECTED;
    return qErrConnection;
}

qErr socket_connect(SocketStream* record) {
    qErr result = qTcpConnection_Open(record->address, record->port, qSOCKET_CONNECT_TIMEOUT_MS,
                                      qSOCKET_READ_SLICE_MS, &record->descriptor);
    if (result != qErrNone) return result;
    record->flags |= SOCKET_CONNECTED;
    return qErrNone;
}

// Receives without blocking. qErrNone with `*received` above 0; qErrNotReady when nothing is
// waiting; qErrConnection once the peer has closed (cleanly or with a reset): nothing will
// ever come on this connection again.
qErr receive(SocketStream* record, void* buffer, size_t size, size_t* received) {
    if (!connected(record)) return qErrConnection;
    qErr result = qTcpConnection_Receive(record->descriptor, buffer, size, received);
    return result == qErrConnection ? lose_connection(record) : result;
}

qErr socket_get(uint8_t* byte, void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    size_t received = 0;
    return receive(record, byte, 1, &received);
}

qErr socket_read_available(uint8_t* buffer, size_t capacity, size_t* count, void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    return receive(record, buffer, capacity, count);
}

qErr socket_wait_readable(uint32_t timeout_ms, void* reference);

qErr socket_read_waiting(uint8_t* buffer, size_t capacity, size_t* count, uint32_t timeout_ms, void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    if (!connected(record)) return qErrConnection;
    if (timeout_ms < qSOCKET_READ_SLICE_MS) {
        // Shorter than a slice: a blocking read could overrun the caller's time.
        if (socket_wait_readable(timeout_ms, reference) != qErrNone) return qErrTimeout;
        qErr result = receive(record, buffer, capacity, count);
        return result == qErrNotReady ? qErrTimeout : result;
    }
    qErr result = qTcpConnection_ReceiveWaiting(record->descriptor, buffer, capacity, count);
    return result == qErrConnection ? lose_connection(record) : result;
}

qErr socket_wait_readable(uint32_t timeout_ms, void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    if (!connected(record)) return qErrNone;  // the read reports it at once
    return qTcpConnection_WaitReadable(record->descriptor, record->wake, timeout_ms);
}

qErr socket_interrupt(void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    return qTcpConnection_Wake(record->wake);
}

qErr socket_write(const uint8_t* data, size_t length, void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    if (!connected(record)) return qErrConnection;

    size_t sent_so_far = 0;
    int retries = 0;
    while (sent_so_far < length) {
        size_t sent = 0;
        qErr result = qTcpConnection_Send(record->descriptor, data + sent_so_far, length - sent_so_far, &sent);
        if (result == qErrNone) {
            sent_so_far += sent;
            if (sent_so_far == length) break;
            retries = 1;
        } else if (result == qErrNotReady) {
            ++retries;
        } else if (result == qErrConnection) {
            return lose_connection(record);
        } else {
            return qErrIO;
        }
        // The peer is not taking bytes: give it a bounded number of waits for room, each
        // ending as soon as the socket can take more, then report busy.
        if (retries > qSOCKET_MAX_SEND_RETRY) return qErrBusy;
        qTcpConnection_WaitWritable(record->descriptor, qSOCKET_RETRY_DELAY_MS);
    }
    return qErrNone;
}

qErr socket_put(const uint8_t* byte, void* reference) { return socket_write(byte, 1, reference); }

qErr socket_delete(void* reference) {
    SocketStream* record = socket_record(reference);
    if (record == nullptr) return qErrParam;
    qTcpConnection_Close(record->descriptor);
    qTcpConnection_Close(record->wake);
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
    record->address = address;
    record->port = port;
    record->wake = qTcpConnection_CreateWake();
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
