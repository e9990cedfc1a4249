// What discovery needs of the host, provided by the platform's back end: the modules on the USB
// bus, the IPv4 interfaces, address texts, and the UDP sockets the Ethernet search sends its
// request and reads its replies with. Addresses are IPv4 values in network byte order; ports
// are plain numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Called for each module a walk of the USB bus meets, with its serial string and product ID;
// false stops the walk.
typedef bool (*discover_UsbModuleVisitor)(const char* serial_text, uint16_t product_id, void* reference);
// Walks the attached modules: each one that opens and reports a serial string (at most 32
// bytes) is visited while open, then closed. Devices that cannot be opened or read are passed
// over. False when the device list cannot be had.
bool discover_VisitUsbModules(discover_UsbModuleVisitor visitor, void* reference);

// The addresses a discovery request goes out through: every IPv4 address of an interface that
// is up and not the loopback, without 0.0.0.0 and 127.0.0.1, in the order the system lists
// them. False when the interface list cannot be read.
bool discover_RequestInterfaces(std::vector<uint32_t>* addresses);

// True when the text is an IPv4 address in dotted form; its value goes to *address (may be none).
bool discover_ParseIPv4(const char* text, uint32_t* address);

// A UDP socket with address reuse on, bound to the port on all local addresses; -1 on failure.
int discover_OpenReplySocket(uint16_t port);
// Sends one datagram to the multicast group and port out through the interface with that
// address (0: the system's choice), from a socket made for it and closed again. True when the
// whole datagram went out.
bool discover_SendMulticast(uint32_t interfaceAddress, uint32_t group, uint16_t port, const uint8_t* data,
                            size_t length);
// Waits up to timeoutMs for one datagram and reads at most size bytes of it. Returns the bytes
// read and sets *sender to the sender's address; -1 on failure or when the time is up.
int discover_Receive(int socket, uint8_t* buffer, size_t size, int timeoutMs, uint32_t* sender);
void discover_CloseSocket(int socket);

// A claim on the reply port that every program on this host sees: at most one holds it at a
// time, and it ends with its holder, however that ends. (It is one per network namespace, as the
// port itself is.) A handle >= 0 when it was had now; DISCOVER_CLAIM_BUSY while another holds
// it; DISCOVER_CLAIM_UNAVAILABLE when the host offers no such claim (waiting would not help).
#define DISCOVER_CLAIM_BUSY (-1)
#define DISCOVER_CLAIM_UNAVAILABLE (-2)
int discover_TryClaimReplyPort(uint16_t port);
void discover_ReleaseReplyPort(int claim);
