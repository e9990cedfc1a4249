// libFuzzer target for the Ethernet modules' answers to the discovery request: the input is one
// datagram as a socket delivers it, any length. A reply long enough to hold the serial number
// gives a TCP/IP specifier whose fields are the reply's bytes; no field is read past the
// datagram (it sits in a buffer of its own length), and none beyond the 16 bytes a reply holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "discoveryReply.h"
#include "qByteOrder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> datagram(data, data + size);
    constexpr uint32_t SENDER = 0x0100007F;
    linkSpec spec;
    memset(&spec, 0xA5, sizeof spec);
    const linkSpec untouched = spec;
    const bool parsed = discoveryReply_Parse(datagram.empty() ? nullptr : datagram.data(), size, SENDER, &spec);
    if (!parsed) {
        if (size >= 8) abort();
        if (memcmp(&spec, &untouched, sizeof spec) != 0) abort();
        return 0;
    }
    uint32_t serial = 0;
    uint16_t port = 0;
    if (size < 8 || !qByteOrder_GetLittle32(data, size, 4, &serial) || !qByteOrder_GetLittle16(data, size, 2, &port)) {
        abort();
    }
    if (spec.type != linkTypeTCPIP || spec.serialNumber != serial || spec.routerSerialNumber != serial) abort();
    if (spec.moduleAddress != data[1] || spec.routerAddress != data[1]) abort();
    if (spec.transport.ip.address != SENDER || spec.transport.ip.port != port) abort();
    if (spec.model != (size > 12 ? data[12] : uint32_t{DISCOVERY_REPLY_NO_MODEL})) abort();
    // Bytes past the sixteenth change nothing.
    if (size > DISCOVERY_REPLY_SIZE) {
        linkSpec cut;
        if (!discoveryReply_Parse(data, DISCOVERY_REPLY_SIZE, SENDER, &cut) || memcmp(&cut, &spec, sizeof spec) != 0) {
            abort();
        }
    }
    return 0;
}
