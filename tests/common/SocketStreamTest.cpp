/*
 * Tests the socket stream against a real peer on the loopback interface. ModuleSide plays the
 * module: it accepts the stream's connection, then sends, shuts down or resets its end. The tests
 * drive the stream through qStream_CreateSocket, Read, Write, WaitReadable, ReadAvailable,
 * ReadWaiting and Interrupt, and check both the results and how long each call took. Where a call
 * must be woken while it waits, a second thread first waits until the test thread is blocked and
 * only then acts, so the wake-up lands inside the wait rather than before it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "ConditionWait.h"
#include "ScriptedPeer.h"
#include "ThreadWaiting.h"
#include "qHandles.h"
#include "qStreamsocket.h"

using namespace std::chrono_literals;
using test_support::becomes_true;
using test_support::LoopbackListener;
using test_support::loopback_address;
using test_support::this_thread_id;
using test_support::thread_is_blocked;
using Clock = std::chrono::steady_clock;

namespace {

// The module's side of the connections: taken from the shared loopback listener, and closed when
// the test ends.
class ModuleSide {
public:
    // The size is handed to LoopbackListener unchanged; 0 is the default, and only the busy-write
    // test passes 4096.
    explicit ModuleSide(int receive_buffer = 0) : listener_(receive_buffer) {}
    ~ModuleSide() {
        // Only descriptors still listed are closed here; reset removes its descriptor first, so no
        // descriptor is closed twice.
        for (int connection : connections_) close(connection);
    }

    uint16_t port() const { return listener_.port(); }

    // The next connection, waiting at most a second (or `timeout`); -1 when none came.
    int accept_connection(std::chrono::milliseconds timeout = 1s) {
        // A negative result means nothing arrived in time, so only non-negative descriptors are
        // kept for closing.
        int connection = listener_.accept_descriptor(timeout);
        if (connection >= 0) connections_.push_back(connection);
        return connection;
    }

    // Closes the connection with a reset instead of a clean close.
    void reset(int connection) {
        // Linger on with a zero timeout makes close drop any unsent data and send a TCP reset
        // instead of the normal FIN.
        linger abort{1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(connection);
        // Erased so the destructor will not later close a descriptor number that the system may
        // already have handed out again.
        std::erase(connections_, connection);
    }

    // Stops early when a one-second poll sees nothing or recv reports end or error, and returns
    // whatever came; a short string then fails the caller's comparison instead of hanging the
    // test.
    static std::string receive(int connection, size_t count) {
        std::string received;
        while (received.size() < count) {
            pollfd waiting{connection, POLLIN, 0};
            if (poll(&waiting, 1, 1000) != 1) break;
            char buffer[256];
            // Each recv asks for no more than the bytes still wanted, so with count 4 it never
            // takes a fifth byte that belongs to a later check.
            ssize_t got = recv(connection, buffer, std::min(sizeof buffer, count - received.size()), 0);
            if (got <= 0) break;
            received.append(buffer, static_cast<size_t>(got));
        }
        return received;
    }

private:
    LoopbackListener listener_;
    std::vector<int> connections_;
};

// Reads one byte, waiting for at most a second.
qErr get_within_a_second(qStream* stream, uint8_t* byte) {
    // Starts as not ready, so if the one-second limit passes without a byte the caller sees
    // qErrNotReady.
    qErr result = qErrNotReady;
    becomes_true([&] {
        result = qStream_Read(stream, byte, 1);
        // Between attempts it sleeps in a wait of up to 20 ms rather than spinning on Read.
        if (result == qErrNotReady) qStream_WaitReadable(stream, 20);
        return result != qErrNotReady;
    }, 1s);
    return result;
}

using Stream = qStreamHandle;

// Uses EXPECT rather than ASSERT because the helper returns a value; on failure the handle is null
// and each caller asserts on that.
Stream connect_to(const ModuleSide& listener) {
    qStream* stream = nullptr;
    EXPECT_EQ(qStream_CreateSocket(loopback_address(), listener.port(), &stream), qErrNone);
    return Stream(stream);
}

}  // namespace

TEST(SocketStream, RefusedConnectionIsAResourceError) {
    uint16_t closed_port;
    {
        ModuleSide gone;
        closed_port = gone.port();
    }
    // The out pointer starts non-null, so the check below shows that a failed create writes null
    // into it.
    qStream* stream = reinterpret_cast<qStream*>(0x1);
    EXPECT_EQ(qStream_CreateSocket(loopback_address(), closed_port, &stream), qErrResource);
    EXPECT_EQ(stream, nullptr);
    // A null out pointer still reports the refused connection as qErrResource, not as a parameter
    // error.
    EXPECT_EQ(qStream_CreateSocket(loopback_address(), closed_port, nullptr), qErrResource);
}

TEST(SocketStream, ExchangesBytesAndNeverBlocks) {
    ModuleSide listener;
    Stream stream = connect_to(listener);
    ASSERT_NE(stream, nullptr);
    int peer = listener.accept_connection();
    ASSERT_GE(peer, 0);

    uint8_t byte = 0;
    auto start = Clock::now();
    // Nothing has been sent yet, so Read must return qErrNotReady at once; the 100 ms bound shows
    // that it did not block.
    EXPECT_EQ(qStream_Read(stream.get(), &byte, 1), qErrNotReady);
    EXPECT_LT(Clock::now() - start, 100ms);

    // The length is passed explicitly, so the embedded zero bytes are sent as data.
    EXPECT_EQ(qStream_Write(stream.get(), "\xAD\x00\xAD\x00", 4), qErrNone);
    EXPECT_EQ(ModuleSide::receive(peer, 4), std::string("\xAD\x00\xAD\x00", 4));

    // A burst arrives; the stream hands it out per byte or in one read-available call.
    std::string burst;
    for (int i = 0; i < 100; ++i) burst.push_back(static_cast<char>(i));
    ASSERT_EQ(send(peer, burst.data(), burst.size(), 0), 100);
    // The first byte comes through a single-byte read, and the other 99 through ReadAvailable,
    // which may deliver them in several pieces.
    ASSERT_EQ(get_within_a_second(stream.get(), &byte), qErrNone);
    EXPECT_EQ(byte, 0);
    std::string rest;
    while (rest.size() < 99) {
        uint8_t buffer[256];
        size_t count = 0;
        ASSERT_EQ(qStream_WaitReadable(stream.get(), 1000), qErrNone);
        ASSERT_EQ(qStream_ReadAvailable(stream.get(), buffer, sizeof buffer, &count), qErrNone);
        rest.append(reinterpret_cast<char*>(buffer), count);
    }
    EXPECT_EQ(rest, burst.substr(1));
    // Once all 100 bytes are taken, a further wait times out, which shows that no byte was
    // delivered twice.
    EXPECT_EQ(qStream_WaitReadable(stream.get(), 30), qErrTimeout);
}

TEST(SocketStream, APeerThatClosesOrResetsIsALostConnection) {
    // Both ways a module ends its side when it restarts: the bytes sent before the end are still
    // delivered, then every read and write reports the lost connection and nothing reconnects.
    for (bool with_reset : {false, true}) {
        SCOPED_TRACE(with_reset ? "reset" : "clean close");
        ModuleSide listener;
        Stream stream = connect_to(listener);
        int peer = listener.accept_connection();
        ASSERT_GE(peer, 0);
        ASSERT_EQ(send(peer, "z", 1, 0), 1);
        if (with_reset) {
            // Let the byte land first: a reset may otherwise overtake it.
            ASSERT_EQ(qStream_WaitReadable(stream.get(), 1000), qErrNone);
            listener.reset(peer);
        } else {
            // Shutting down both directions sends a FIN: this is the clean close, as opposed to
            // the reset branch.
            shutdown(peer, SHUT_RDWR);
        }

        uint8_t byte = 0;
        ASSERT_EQ(get_within_a_second(stream.get(), &byte), qErrNone);
        EXPECT_EQ(byte, 'z');
        // The end wakes a waiting reader at once instead of reading as "nothing yet".
        auto start = Clock::now();
        EXPECT_EQ(qStream_WaitReadable(stream.get(), 1000), qErrNone);
        EXPECT_LT(Clock::now() - start, 500ms);
        EXPECT_EQ(qStream_Read(stream.get(), &byte, 1), qErrConnection);
        EXPECT_EQ(qStream_Read(stream.get(), &byte, 1), qErrConnection);
        EXPECT_EQ(qStream_Write(stream.get(), "late", 4), qErrConnection);
        // Waiting only 100 ms for another connection is enough to show that the stream did not
        // connect again.
        EXPECT_LT(listener.accept_connection(100ms), 0);  // no silent reconnect
    }
}

TEST(SocketStream, AWriteThatMeetsAResetReportsTheLostConnection) {
    ModuleSide listener;
    Stream stream = connect_to(listener);
    int first = listener.accept_connection();
    ASSERT_GE(first, 0);
    listener.reset(first);
    // The reset makes the stream readable; waiting for that first means the stream has seen the
    // reset before it writes.
    ASSERT_EQ(qStream_WaitReadable(stream.get(), 1000), qErrNone);
    EXPECT_EQ(qStream_Write(stream.get(), "after", 5), qErrConnection);
    EXPECT_LT(listener.accept_connection(100ms), 0);
}

TEST(SocketStream, AWaitForBytesEndsWhenInterrupted) {
    ModuleSide listener;
    Stream stream = connect_to(listener);
    ASSERT_GE(listener.accept_connection(), 0);
    ASSERT_TRUE(qStream_CanInterrupt(stream.get()));
    // The interrupting thread checks this id until the test thread sleeps inside WaitReadable, so
    // the interrupt has to end a wait that is already running.
    const pid_t waiter = this_thread_id();
    std::thread interrupter([&] {
        becomes_true([&] { return thread_is_blocked(waiter); });
        qStream_Interrupt(stream.get());
    });
    auto start = Clock::now();
    // Out of a 5000 ms budget, the wait must end with qErrCancel in under a second.
    EXPECT_EQ(qStream_WaitReadable(stream.get(), 5000), qErrCancel);
    EXPECT_LT(Clock::now() - start, 1000ms);
    interrupter.join();
    // Taken once: the next wait runs its time.
    EXPECT_EQ(qStream_WaitReadable(stream.get(), 30), qErrTimeout);
}

TEST(SocketStream, PeerThatNeverReadsMakesWritingBusy) {
    ModuleSide listener(4096);
    Stream stream = connect_to(listener);
    ASSERT_GE(listener.accept_connection(), 0);
    // 32 MiB is far more than the connection can buffer while the peer reads nothing.
    std::vector<uint8_t> flood(32 * 1024 * 1024, 0x55);
    auto start = Clock::now();
    EXPECT_EQ(qStream_Write(stream.get(), flood.data(), flood.size()), qErrBusy);
    auto spent = Clock::now() - start;
    // The write must use up its retries before it gives up, so it takes at least
    // qSOCKET_MAX_SEND_RETRY times qSOCKET_RETRY_DELAY_MS, less 20 ms of slack for timer error.
    EXPECT_GE(spent, std::chrono::milliseconds(qSOCKET_MAX_SEND_RETRY * qSOCKET_RETRY_DELAY_MS - 20));
    EXPECT_LT(spent, 3s);
}

TEST(SocketStream, ReaderAndWriterThreadsBothSeeTheLostConnection) {
    // As on a link: one thread only reads, another only writes, and both meet the same reset.
    ModuleSide listener;
    Stream stream = connect_to(listener);
    int first = listener.accept_connection();
    ASSERT_GE(first, 0);

    // These atomics are shared between the test thread, the reader and the writer.
    std::atomic<bool> stop{false};
    std::atomic<int> read_bytes{0};
    std::atomic<qErr> read_end{qErrNone};
    std::atomic<qErr> write_end{qErrNone};
    std::thread reader([&] {
        uint8_t byte;
        while (!stop) {
            // A timeout simply loops back to check stop again; the reader returns only when Read
            // reports qErrConnection.
            if (qStream_WaitReadable(stream.get(), 20) != qErrNone) continue;
            qErr result = qStream_Read(stream.get(), &byte, 1);
            if (result == qErrNone) ++read_bytes;
            if (result == qErrConnection) {
                read_end = result;
                return;
            }
        }
    });
    std::thread writer([&] {
        // At most 400 one-byte writes 5 ms apart, about two seconds, so the writer is still
        // running when the reset arrives.
        for (int i = 0; i < 400 && !stop; ++i) {
            qErr result = qStream_Write(stream.get(), "w", 1);
            if (result != qErrNone) {
                write_end = result;
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    });

    ASSERT_EQ(send(first, "rr", 2, 0), 2);
    // The reset is sent only after both bytes are read, so it cannot overtake them.
    EXPECT_TRUE(becomes_true([&] { return read_bytes >= 2; }, 1s));
    listener.reset(first);
    // Both threads are joined before stop is set, so each must end by itself: the reader only
    // through qErrConnection, the writer through a failed write or after its 400 writes.
    reader.join();
    writer.join();
    stop = true;
    EXPECT_EQ(read_bytes.load(), 2);
    EXPECT_EQ(read_end.load(), qErrConnection);
    EXPECT_EQ(write_end.load(), qErrConnection);
    EXPECT_LT(listener.accept_connection(100ms), 0);
}

TEST(SocketStream, AWaitingReadTakesBytesAsTheyComeAndNeverOverrunsItsTime) {
    ModuleSide listener;
    Stream stream = connect_to(listener);
    int peer = listener.accept_connection();
    ASSERT_GE(peer, 0);
    uint8_t buffer[16];
    size_t count = 0;
    // Nothing comes: the read gives up within its time (a long one after a slice of it).
    for (uint32_t timeout_ms : {20u, 120u}) {
        auto start = Clock::now();
        EXPECT_EQ(qStream_ReadWaiting(stream.get(), buffer, sizeof buffer, &count, timeout_ms), qErrTimeout);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(timeout_ms / 3));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(timeout_ms + 200));
    }
    const pid_t reader = this_thread_id();
    // The sender waits until the test thread is blocked inside ReadWaiting, so the bytes arrive
    // during the wait and must wake it well before its 1000 ms run out.
    std::thread sender([&] {
        becomes_true([&] { return thread_is_blocked(reader); });
        send(peer, "abc", 3, 0);
    });
    ASSERT_EQ(qStream_ReadWaiting(stream.get(), buffer, sizeof buffer, &count, 1000), qErrNone);
    sender.join();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "abc");
    shutdown(peer, SHUT_RDWR);
    // After the peer's shutdown, ReadWaiting reports the lost connection instead of waiting out
    // its 1000 ms.
    EXPECT_EQ(qStream_ReadWaiting(stream.get(), buffer, sizeof buffer, &count, 1000), qErrConnection);
}
