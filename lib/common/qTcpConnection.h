// What socket streams need of the platform: a TCP connection to an IPv4 address, transfers on
// it that never block (or block for one read slice at most), waits on it, and a wake-up that
// ends a wait from another thread. Connections and wake-ups are descriptors; -1 is none.
//
// qErrConnection always means the peer has gone (closed cleanly, reset, or timed out): nothing
// will ever pass on this connection again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qError.h"

// Connects to the address (network byte order) and port, waiting at most connectTimeoutMs.
// The connection sends small writes at once, resets instead of lingering when closed, and its
// waiting receive blocks at most readSliceMs. qErrConnection when refused, reset or not
// answered in time; qErrIO for any other failure.
qErr qTcpConnection_Open(uint32_t address, uint16_t port, uint32_t connectTimeoutMs, uint32_t readSliceMs,
                         int* connection);
// Takes what is waiting without blocking: qErrNone with *received above 0, qErrNotReady when
// nothing is waiting, qErrConnection, or qErrIO.
qErr qTcpConnection_Receive(int connection, void* buffer, size_t size, size_t* received);
// Like qTcpConnection_Receive but blocks for up to one read slice: qErrTimeout when the slice
// passed with nothing.
qErr qTcpConnection_ReceiveWaiting(int connection, void* buffer, size_t size, size_t* received);
// Sends what the connection takes now without blocking: qErrNone with *sent above 0,
// qErrNotReady when it takes nothing now, qErrConnection, or qErrIO.
qErr qTcpConnection_Send(int connection, const void* data, size_t length, size_t* sent);
// Waits up to timeoutMs for room to send; false when none came.
bool qTcpConnection_WaitWritable(int connection, uint32_t timeoutMs);
// Waits up to timeoutMs: qErrNone once the connection is readable or closed by the peer (and
// when the wait itself fails, so that the read that follows reports why), qErrCancel when the
// wake-up was triggered (it is then taken back), qErrTimeout when the time is up.
qErr qTcpConnection_WaitReadable(int connection, int wake, uint32_t timeoutMs);

// A wake-up for qTcpConnection_WaitReadable; -1 when none can be made.
int qTcpConnection_CreateWake();
// Triggers it: qErrNone, or qErrIO.
qErr qTcpConnection_Wake(int wake);

// Closes a connection or a wake-up; nothing for -1.
void qTcpConnection_Close(int descriptor);
