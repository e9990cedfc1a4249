// Packets as the sharing server's frames, and the rules that say which packets the module
// answers, which continue a byte array and which a client may not send.
#include <cstring>

#include "discoverInternal.h"
#include "qLinkManagerInternal.h"
#include "qModuleContract.h"
#include "qServer_ZeroMQInternal.h"
#include "qUEI.h"

namespace {

constexpr uint32_t LOOPBACK_ADDRESS = discover_IPv4Address(127, 0, 0, 1);

// True only for a UEI payload that is a full byte-array packet with a nonzero continue flag; the
// reply rule and the continuation rule both rest on it, so they always agree.
bool is_byte_array_part_with_more(const qPacket* packet) {
    return qUEI_isUEIPayload(packet) && qUEI_getBytesFullPacket(packet) && qUEI_getBytesContinue(packet) != 0;
}

}  // namespace

// The wire form is the address, the length, then that many data bytes; a packet of length 5 gives
// a size of 7.
PacketBytes _wireOf(const qPacket* packet) {
    PacketBytes wire{};
    wire.bytes[0] = packet->address;
    wire.bytes[1] = packet->length;
    memcpy(wire.bytes + qPACKET_HEADER_SIZE, packet->data, packet->length);
    wire.size = qPACKET_HEADER_SIZE + packet->length;
    return wire;
}

zframe_t* _qPacket_To_zFrame(const qPacket* packet) {
    uint8_t bytes[qPACKET_MAX_WIRE];
    bytes[0] = packet->address;
    bytes[1] = packet->length;
    memcpy(bytes + qPACKET_HEADER_SIZE, packet->data, packet->length);
    return zframe_new(bytes, qPACKET_HEADER_SIZE + packet->length);
}

qPacket* _zFrame_To_qPacket(const uint8_t* bytes, size_t size) {
    if (size < qPACKET_HEADER_SIZE || size > qPACKET_MAX_WIRE) return nullptr;
    // The length byte must match the frame: a 7-byte frame needs length 5, otherwise no packet is
    // made.
    if (bytes[1] != size - qPACKET_HEADER_SIZE) return nullptr;
    return qPacket_CreateWithData(bytes[0], bytes[1], bytes + qPACKET_HEADER_SIZE);
}

// Each packet's extent comes from its own length byte at `at + 1`; ten bytes holding lengths 3, 1
// and 0 split into packets of 5, 3 and 2 bytes.
bool _splitPackets(const uint8_t* bytes, size_t size, qPacket** packets, size_t maximum, size_t* count) {
    *count = 0;
    size_t at = 0;
    while (at < size) {
        size_t left = size - at;
        size_t whole = left < qPACKET_HEADER_SIZE ? 0 : qPACKET_HEADER_SIZE + bytes[at + 1];
        // A lone trailing byte, a length running past the end, or reaching `maximum` with bytes
        // still left all fail the whole frame.
        qPacket* packet = (whole == 0 || whole > left || *count == maximum) ? nullptr : _zFrame_To_qPacket(bytes + at, whole);
        if (packet == nullptr) {
            // On failure the packets already made are destroyed, so the caller owns nothing.
            for (size_t i = 0; i < *count; ++i) qPacket_Destroy(&packets[i]);
            *count = 0;
            return false;
        }
        packets[(*count)++] = packet;
        at += whole;
    }
    return true;
}

bool _isBlacklistedPacket(const qPacket* packet) {
    return packet->address == cmdFORCEROUTE && packet->length == qFORCEROUTE_LENGTH;
}

bool _isResponseRequired(const qPacket* packet) {
    // Any force-route address gets no reply, whatever its length.
    return packet->address != cmdFORCEROUTE && !is_byte_array_part_with_more(packet);
}

bool _doesPacketContinue(const qPacket* packet) { return is_byte_array_part_with_more(packet); }

bool _isLinkLost(qLinkID link) {
    switch (qLink_GetStatus(link)) {
        case qLinkStatusStopped:
        case qLinkStatusStarting:
        case qLinkStatusRunning:
        case qLinkStatusStopping:
        case qLinkStatusSynchronising:
            return false;
        // Every status not listed above counts as lost.
        default:  // no stream (or no link any more), a failed stream, packets that cannot be queued
            return true;
    }
}

void _createNetworkSpec(const qServer* server, linkSpec* spec) {
    // The record is zeroed first so that every field not set here is zero; the address is loopback
    // for a local-only server, otherwise the beacon's host.
    memset(spec, 0, sizeof *spec);
    spec->type = linkTypeQEther;
    spec->serialNumber = server->serialNumber;
    spec->model = server->model.load();
    spec->transport.ip.address = server->localOnly ? LOOPBACK_ADDRESS : server->beaconHost;
    spec->transport.ip.port = server->port;
}
