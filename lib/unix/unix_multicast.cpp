// UDP multicast sockets for multicast endpoints, on Linux sockets.
#include "qMulticastSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "qDebugging.h"
#include "qMulticast.h"
#include "unix_ipv4.h"

namespace {

// Logs the label what with errno, so a failed socket setup can be traced to the step that failed.
bool set_option(int fd, int level, int name, const void* value, socklen_t size, const char* what) {
    if (setsockopt(fd, level, name, value, size) == 0) return true;
    qDebugging_Trace(qDEBUG_MULTICAST, "%s: setsockopt failed with error code %d", what, errno);
    return false;
}

// The steps run in a fixed order. Only a receiver is bound, to any local address on port, so it
// gets datagrams sent to the group on that port. The group is then joined on interface_address,
// and sending is pinned to that interface. Addresses are in network byte order. The first failing
// step stops the && chain, and the caller closes the socket.
bool configure(int fd, uint32_t interface_address, uint32_t group_address, uint16_t port, bool receiver) {
    int off = 0;
    // Address reuse is turned off explicitly, so a second receiver on the same port of this host
    // fails at bind.
    if (!set_option(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off, "SetReuseAddress")) return false;
    sockaddr_in any = unix_ipv4_Endpoint(htonl(INADDR_ANY), port);
    if (receiver && bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        qDebugging_Trace(qDEBUG_MULTICAST, "bind() failed with error code %d", errno);
        return false;
    }
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = group_address;
    membership.imr_interface.s_addr = interface_address;
    if (!set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership, "JoinMulticastGroup")) {
        return false;
    }
    in_addr interface{interface_address};
    unsigned char ttl = qMULTICAST_TTL;
    unsigned char loop = 1;  // a server and its searcher on one host must hear each other
    // The millisecond time-out is split into seconds and microseconds; for example 2500 ms gives 2
    // s and 500000 us.
    timeval timeout{qMULTICAST_RECEIVE_TIMEOUT_MS / 1000, (qMULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000};
    return set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface, "SetSendInterface") &&
           set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl, "SetMulticastTTL") &&
           set_option(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout, "SetReceiveTimeout") &&
           set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop, "SetMulticastLoopback");
}

}  // namespace

// Returns the descriptor, or -1 when creation or any configuration step fails, after the step is
// logged and the descriptor closed.
int qMulticastSocket_Open(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, bool receiver) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        qDebugging_Trace(qDEBUG_MULTICAST, "socket() failed with error code %d", errno);
        return -1;
    }
    if (!configure(fd, interfaceAddress, groupAddress, port, receiver)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The byte count from sendto is returned unchanged. A negative result is logged first and then
// passed on as -1.
long qMulticastSocket_Send(int socket, uint32_t groupAddress, uint16_t port, const void* data, size_t length) {
    sockaddr_in target = unix_ipv4_Endpoint(groupAddress, port);
    ssize_t sent = sendto(socket, data, length, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (sent < 0) qDebugging_Trace(qDEBUG_MULTICAST, "sendto() failed with error code %d", errno);
    return sent;
}

long qMulticastSocket_Receive(int socket, void* buffer, size_t size) {
    // The socket's receive time-out bounds the wait, MSG_WAITALL or not.
    return recv(socket, buffer, size, MSG_WAITALL);
}

void qMulticastSocket_Close(int socket) {
    if (socket >= 0) close(socket);
}
