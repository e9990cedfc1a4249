// The writer thread: one stream write per packet, or pooled batches that never split a packet.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "PeerLink.h"
#include "qLink.h"
#include "qLinkManagerInternal.h"

using namespace std::chrono_literals;
using namespace test_support;

namespace {

// A stream that keeps every write it is given, and can hold the writer inside a write until
// the test lets it go. It never has bytes to read.
class RecordingStream {
public:
    qStream* make() {
        qStream* stream = qStream_Create(get, nullptr, write, nullptr, this);
        qStream_SetReadyOperations(stream, nullptr, wait_readable);
        return stream;
    }
    // The next write waits until release().
    void hold_next_write() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    // Waits until `count` writes have been made (or at least begun, for a held one).
    bool writes_reach(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 2s, [&] { return writes_.size() >= count; });
    }
    bool bytes_reach(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 2s, [&] {
            size_t total = 0;
            for (const auto& write : writes_) total += write.size();
            return total >= count;
        });
    }
    std::thread::id writer_of(size_t write) {
        std::lock_guard lock(mutex_);
        return writers_.at(write);
    }
    std::vector<std::string> writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    static qErr get(uint8_t*, void*) { return qErrNotReady; }
    static qErr wait_readable(uint32_t timeout_ms, void*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return qErrTimeout;
    }
    static qErr write(const uint8_t* data, size_t length, void* reference) {
        auto* self = static_cast<RecordingStream*>(reference);
        std::unique_lock lock(self->mutex_);
        self->writes_.emplace_back(reinterpret_cast<const char*>(data), length);
        self->writers_.push_back(std::this_thread::get_id());
        self->changed_.notify_all();
        self->changed_.wait(lock, [&] { return !self->hold_; });
        return qErrNone;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false;
    std::vector<std::string> writes_;
    std::vector<std::thread::id> writers_;
};

std::string numbered_packet(int number) {
    std::string wire = bytes("04 1C");
    for (int i = 0; i < 28; ++i) wire.push_back(static_cast<char>(number + i));
    return wire;
}

qErr put(qLinkID id, const std::string& wire) {
    qPacket* packet = qPacket_CreateWithData(static_cast<uint8_t>(wire[0]), static_cast<uint8_t>(wire[1]),
                                             reinterpret_cast<const uint8_t*>(wire.data()) + 2);
    qErr result = qLink_PutPacket(id, packet);
    qPacket_Destroy(&packet);
    return result;
}

}  // namespace

TEST(LinkWriter, PooledModeSendsQueuedPacketsInBatchesOfWholePacketsUpTo4096Bytes) {
    RecordingStream recorder;
    qLinkID id = qLink_Create(recorder.make());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(recorder.writes_reach(1));  // the force-route 1
    ASSERT_EQ(qLink_EnablePooledPackets(id, true), qErrNone);

    // Hold a first packet in its write (a caller writes it straight to the stream when nothing
    // is queued) while 200 more are queued behind it for the writer.
    recorder.hold_next_write();
    auto first = std::async(std::launch::async, [&] { return put(id, bytes("04 00")); });
    ASSERT_TRUE(recorder.writes_reach(2));
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(put(id, numbered_packet(i)), qErrNone);
        expected += numbered_packet(i);
    }
    recorder.release();
    EXPECT_EQ(first.get(), qErrNone);
    ASSERT_TRUE(recorder.bytes_reach(3 + 2 + expected.size()));

    std::vector<std::string> writes = recorder.writes();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0], force_route_on());
    EXPECT_EQ(writes[1], bytes("04 00"));
    // 136 packets of 30 bytes (4080) fill a batch: a 137th would pass 4096.
    EXPECT_EQ(writes[2], expected.substr(0, 136 * 30));
    EXPECT_EQ(writes[3], expected.substr(136 * 30));
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
}

TEST(LinkWriter, WithoutPoolingEachPacketIsOneWrite) {
    RecordingStream recorder;
    qLinkID id = qLink_Create(recorder.make());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(recorder.writes_reach(1));
    recorder.hold_next_write();
    auto first = std::async(std::launch::async, [&] { return put(id, bytes("04 00")); });
    ASSERT_TRUE(recorder.writes_reach(2));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(put(id, numbered_packet(i)), qErrNone);
    recorder.release();
    EXPECT_EQ(first.get(), qErrNone);
    ASSERT_TRUE(recorder.writes_reach(5));
    std::vector<std::string> writes = recorder.writes();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(writes[2 + i], numbered_packet(i));
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
    EXPECT_EQ(recorder.writes().back(), force_route_off());
}

TEST(LinkWriter, ACallerWritesStraightToTheStreamWhenNothingIsQueued) {
    RecordingStream recorder;
    qLinkID id = qLink_Create(recorder.make());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(recorder.writes_reach(1));
    // Once the writer has finished with the force-route, it is idle.
    { std::lock_guard idle(sGetLink(id)->writeMutex); }
    ASSERT_EQ(put(id, numbered_packet(1)), qErrNone);
    // Written before the put returned, on the caller's own thread.
    ASSERT_EQ(recorder.writes().size(), 2u);
    EXPECT_EQ(recorder.writes()[1], numbered_packet(1));
    EXPECT_EQ(recorder.writer_of(1), std::this_thread::get_id());
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
}

TEST(LinkWriter, ALongRunQueuedBehindAWriteIsPacedNotDiscarded) {
    // More packets than the outbound FIFO holds, sent while a write holds the stream: the run
    // waits for room instead of emptying the FIFO, and arrives whole and in order.
    RecordingStream recorder;
    qLinkID id = qLink_Create(recorder.make());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(recorder.writes_reach(1));
    recorder.hold_next_write();
    auto first = std::async(std::launch::async, [&] { return put(id, bytes("04 00")); });
    ASSERT_TRUE(recorder.writes_reach(2));

    constexpr int RUN = 1500;
    std::vector<qPacket*> run;
    std::string expected;
    for (int i = 0; i < RUN; ++i) {
        std::string wire = numbered_packet(i);
        run.push_back(qPacket_CreateWithData(4, 28, reinterpret_cast<const uint8_t*>(wire.data()) + 2));
        expected += wire;
    }
    auto sending = std::async(std::launch::async, [&] { return qLink_PutPackets(id, run.data(), run.size()); });
    EXPECT_EQ(sending.wait_for(200ms), std::future_status::timeout);  // held at the FIFO's limit
    recorder.release();
    EXPECT_EQ(first.get(), qErrNone);
    EXPECT_EQ(sending.get(), qErrNone);
    ASSERT_TRUE(recorder.bytes_reach(3 + 2 + expected.size()));
    std::string written;
    for (const std::string& write : recorder.writes()) written += write;
    expected = force_route_on() + bytes("04 00") + expected;
    EXPECT_TRUE(written == expected) << written.size() << " bytes written, " << expected.size() << " sent";
    for (qPacket* packet : run) qPacket_Destroy(&packet);
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
}
