// What multicast endpoints need of the platform: IPv4 UDP sockets that belong to a group.
// Addresses are IPv4 values in network byte order; -1 is no socket. Failures are traced under
// qDEBUG_MULTICAST.
#pragma once

#include <cstddef>
#include <cstdint>

// A socket joined to the group on the interface with that address, sending through that
// interface with a time-to-live of qMULTICAST_TTL, hearing datagrams sent from this host, and
// receiving with a wait of at most qMULTICAST_RECEIVE_TIMEOUT_MS. A receiver is bound to the
// port on every local address without address reuse, so it fails while another holds the port;
// a sender is not bound. -1 on failure.
int qMulticastSocket_Open(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, bool receiver);
// Sends one datagram to the group and port: the bytes sent, or -1.
long qMulticastSocket_Send(int socket, uint32_t groupAddress, uint16_t port, const void* data, size_t length);
// Receives one datagram: its length (at most size), or -1, also when nothing came in time.
long qMulticastSocket_Receive(int socket, void* buffer, size_t size);
void qMulticastSocket_Close(int socket);
