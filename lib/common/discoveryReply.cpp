/*
 * Turns one module's discovery reply into a TCP/IP linkSpec, with its IP address taken from the
 * datagram's sender and the other fields from fixed byte offsets.
 */
#include "discoveryReply.h"

#include "qByteOrder.h"

namespace {

constexpr size_t REPLY_ADDRESS_OFFSET = 1;
constexpr size_t REPLY_PORT_OFFSET = 2;
constexpr size_t REPLY_SERIAL_OFFSET = 4;
constexpr size_t REPLY_MODEL_OFFSET = 12;
// Eight bytes: a shorter reply lacks part of the serial number and is refused.
constexpr size_t REPLY_SHORTEST = REPLY_SERIAL_OFFSET + sizeof(uint32_t);  // up to the serial number

}  // namespace

bool discoveryReply_Parse(const uint8_t* datagram, size_t length, uint32_t sender, linkSpec* spec) {
    if (datagram == nullptr || spec == nullptr || length < REPLY_SHORTEST) return false;
    // Whatever came beyond the reply's size is none of its fields.
    if (length > DISCOVERY_REPLY_SIZE) length = DISCOVERY_REPLY_SIZE;
    linkSpec parsed{};
    parsed.type = linkTypeTCPIP;
    qByteOrder_GetLittle32(datagram, length, REPLY_SERIAL_OFFSET, &parsed.serialNumber);
    // Byte 1 lies within the eight bytes checked above, so it is read directly.
    parsed.moduleAddress = datagram[REPLY_ADDRESS_OFFSET];
    parsed.routerAddress = parsed.moduleAddress;
    parsed.routerSerialNumber = parsed.serialNumber;
    // A reply of exactly 12 bytes ends just before byte 12, so it reports
    // DISCOVERY_REPLY_NO_MODEL.
    parsed.model = length > REPLY_MODEL_OFFSET ? datagram[REPLY_MODEL_OFFSET] : DISCOVERY_REPLY_NO_MODEL;
    parsed.transport.ip.address = sender;
    uint16_t port = 0;
    qByteOrder_GetLittle16(datagram, length, REPLY_PORT_OFFSET, &port);
    parsed.transport.ip.port = port;
    *spec = parsed;
    return true;
}
