// The answer of an Ethernet module to the UDP discovery request: one datagram of up to 16 bytes,
// multi-byte fields least significant byte first:
//   byte 0      (not read)
//   byte 1      module address
//   bytes 2-3   TCP port of the module's link
//   bytes 4-7   serial number
//   byte 12     model code (a reply that ends before it reports none)
// Parsing reads only the bytes received and never more than the 16 a reply may hold.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linkSpec.h"

// Bytes a reply may hold; the receive buffer's size.
#define DISCOVERY_REPLY_SIZE 16
// The model code of a reply that ends before it.
#define DISCOVERY_REPLY_NO_MODEL 255

// Fills *spec with the TCP/IP specifier of the module that sent the reply from `sender` (IPv4,
// network byte order); false, and *spec untouched, for a reply that ends before its serial number.
bool discoveryReply_Parse(const uint8_t* datagram, size_t length, uint32_t sender, linkSpec* spec);
