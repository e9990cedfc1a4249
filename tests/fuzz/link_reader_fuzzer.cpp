// libFuzzer target for what a module sends over a link: the engine link's reader thread takes
// the input as the received byte stream (packet assembly, loss of framing and resynchronisation,
// heartbeats), and every packet it hands on goes through the classifiers and the UEI reply
// matching that the object layer applies to replies, byte runs and stream samples.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Link.h"
#include "UEIReplyMatch.h"
#include "qLink.h"
#include "qUEI.h"

using Tolveric::Lumenvane::Link;
using Tolveric::Lumenvane::uei_match_reply;

namespace {

// How long one input may take to be read; the reader gets through far more in this time.
constexpr auto READ_BOUND = std::chrono::seconds(5);

// The bytes the module "sends": handed out once, then the line stays quiet.
struct Received {
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::atomic<size_t> position{0};
    std::atomic<bool> drained{false};  // the reader asked for more after the last byte
    // The line stays quiet until the link has started: the start waits to see the link running,
    // which a stream that loses framing at once would keep it from seeing.
    std::atomic<bool> released{false};
};
Received received;

qErr get_byte(uint8_t* byte, void*) {
    if (!received.released) return qErrNotReady;
    size_t at = received.position.load();
    if (at >= received.size) {
        received.drained = true;
        return qErrNotReady;
    }
    *byte = received.data[at];
    received.position = at + 1;
    return qErrNone;
}

qErr read_available(uint8_t* buffer, size_t capacity, size_t* count, void*) {
    if (!received.released) return qErrNotReady;
    size_t at = received.position.load();
    if (at >= received.size) {
        received.drained = true;
        return qErrNotReady;
    }
    size_t taken = received.size - at < capacity ? received.size - at : capacity;
    memcpy(buffer, received.data + at, taken);
    received.position = at + taken;
    *count = taken;
    return qErrNone;
}

qErr wait_readable(uint32_t, void*) {
    if (received.released && received.position.load() < received.size) return qErrNone;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return qErrTimeout;
}

qErr put_byte(const uint8_t*, void*) { return qErrNone; }
qErr write_bytes(const uint8_t*, size_t, void*) { return qErrNone; }
qErr release(void*) { return qErrNone; }

void classify(const qPacket* packet) {
    uint8_t value = 0;
    qPacket_GetCmd(packet, &value);
    qPacket_GetOption(packet, &value);
    qPacket_GetIndex(packet, &value);
    qUEI_isUEIPayload(packet);
    qUEI_isNotUEIPayload(packet);
    qUEI_getBytesSequence(packet);
    qUEI_getBytesContinue(packet);
    qUEI_getBytesFullPacket(packet);

    Link::STREAM_PACKET kind;
    if (Link::isStreamPacket(packet) && Link::getStreamPacketType(packet, &kind)) Link::isSubindexType(kind);
    if (Link::isStreamSample(packet)) {
        uint64_t timestamp = 0;
        uint32_t sample = 0;
        uint8_t subindex = 0;
        Link::getStreamSample(packet, &timestamp, &sample, &subindex);
    }

    // A record awaiting the reply this packet would be, once for each value kind, and once for
    // a record that awaits something else.
    for (int type : {ueiTypeVoid, ueiTypeByte, ueiTypeShort, ueiTypeInt, ueiTypeBytes}) {
        uint8_t buffer[64];
        uint64_t count = 0;
        uei record{};
        record.module = packet->address;
        record.command = packet->length > 0 ? packet->data[0] : 0;
        record.option = packet->length > 1 ? static_cast<uint8_t>(packet->data[1] & qUEI_OPTION_CODE_MASK) : 0;
        record.specifier = packet->length > 2 ? static_cast<uint8_t>(packet->data[2] & qUEI_INDEX_MASK) : 0;
        record.type = type;
        if (type == ueiTypeBytes) {
            record.value.bytes.data = buffer;
            record.value.bytes.length = sizeof buffer;
            record.value.bytes.count = &count;
        }
        uei_match_reply(packet, &record);
        record.command ^= 0xFF;
        uei_match_reply(packet, &record);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    received.data = data;
    received.size = size;
    received.position = 0;
    received.drained = false;
    received.released = false;

    qStream* stream = qStream_Create(get_byte, put_byte, write_bytes, release, nullptr);
    if (stream == nullptr) return 0;
    qStream_SetReadyOperations(stream, read_available, wait_readable);
    qLinkID id = qLink_Create(stream);
    if (id == 0) return 0;
    received.released = true;
    const auto deadline = std::chrono::steady_clock::now() + READ_BOUND;
    while (!received.drained && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (!received.drained) {
        fprintf(stderr, "the reader did not take %zu bytes within the bound\n", size);
        __builtin_trap();
    }
    while (qPacket* packet = qLink_GetPacket(id)) {
        classify(packet);
        qPacket_Destroy(&packet);
    }
    qLink_Destroy(&id);
    return 0;
}
