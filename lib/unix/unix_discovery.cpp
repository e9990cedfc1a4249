/*
 * Supplies the discovery code's Unix network and bus services. It lists IPv4 interfaces and turns
 * addresses into dotted text. It binds a UDP reply socket to a port on every address, sends one
 * multicast datagram per call through a chosen interface, and receives with a poll deadline that
 * also reports the sender. It holds a per-port claim as an abstract Unix socket. USB module walks
 * go straight to the device layer's bus walk, and every address stays in network byte order, as in
 * s_addr.
 */
#include "unix_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <chrono>
#include <cstring>

#include "discover.h"
#include "lvusb_driver.h"
#include "qDebugging.h"
#include "unix_ipv4.h"

namespace {

constexpr size_t DOTTED_TEXT_MINIMUM = 16;  // "255.255.255.255" and its terminator

bool is_ipv4(const ifaddrs* entry) { return entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET; }

// Valid only after is_ipv4 has checked the family; the value is in network byte order.
uint32_t address_of(const ifaddrs* entry) {
    return reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
}

int udp_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

bool reuse_address(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

}  // namespace

// Fills at most maximum slots in getifaddrs order, loopback and down interfaces included, and
// returns how many; 0 for bad arguments or when the list cannot be had.
int qDiscovery_GetIPv4Interfaces(uint32_t* addresses, int maximum) {
    if (addresses == nullptr || maximum <= 0) return 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int count = 0;
    for (const ifaddrs* entry = list; entry != nullptr && count < maximum; entry = entry->ifa_next) {
        if (is_ipv4(entry)) addresses[count++] = address_of(entry);
    }
    freeifaddrs(list);
    return count;
}

// The buffer is zeroed first, so every failure leaves an empty string. Sizes under 16 are refused
// even when the address would fit. The result is the text length, e.g. 7 for 1.2.3.4.
int qDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    memset(buffer, 0, size);
    if (size < DOTTED_TEXT_MINIMUM) return 0;
    in_addr value{};
    value.s_addr = address;
    if (inet_ntop(AF_INET, &value, buffer, static_cast<socklen_t>(size)) == nullptr) {
        memset(buffer, 0, size);
        return 0;
    }
    return static_cast<int>(strlen(buffer));
}

bool discover_VisitUsbModules(discover_UsbModuleVisitor visitor, void* reference) {
    return lvusb_visit_modules(visitor, reference);
}

// The vector is cleared before getifaddrs, so a false result leaves it empty; true with an empty
// vector means no usable interface.
bool discover_RequestInterfaces(std::vector<uint32_t>* addresses) {
    if (addresses == nullptr) return false;
    addresses->clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (!is_ipv4(entry)) continue;
        // A request through the loopback or a down interface reaches no module.
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        uint32_t address = address_of(entry);
        if (address == htonl(INADDR_ANY) || address == htonl(INADDR_LOOPBACK)) continue;
        addresses->push_back(address);
    }
    freeifaddrs(list);
    return true;
}

// A null address only checks that the text parses.
bool discover_ParseIPv4(const char* text, uint32_t* address) {
    in_addr parsed{};
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return false;
    if (address != nullptr) *address = parsed.s_addr;
    return true;
}

int discover_OpenReplySocket(uint16_t port) {
    int fd = udp_socket();
    if (fd < 0) {
        qDebugging_Trace(qDEBUG_DISCOVERY, "reply socket: socket() failed with error code %d", errno);
        return -1;
    }
    sockaddr_in any = unix_ipv4_Endpoint(htonl(INADDR_ANY), port);
    // On failure the socket is closed here and -1 returned, so the caller has nothing to release.
    if (!reuse_address(fd) || bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        qDebugging_Trace(qDEBUG_DISCOVERY, "reply socket: bind() to port %u failed with error code %d", port, errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool discover_SendMulticast(uint32_t interfaceAddress, uint32_t group, uint16_t port, const uint8_t* data,
                            size_t length) {
    if (data == nullptr) return false;
    int fd = udp_socket();
    if (fd < 0) return false;
    bool sent = reuse_address(fd);
    // INADDR_ANY skips IP_MULTICAST_IF and leaves the outgoing interface to routing.
    if (sent && interfaceAddress != htonl(INADDR_ANY)) {
        in_addr interface{};
        interface.s_addr = interfaceAddress;
        sent = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) == 0;
    }
    if (sent) {
        sockaddr_in target = unix_ipv4_Endpoint(group, port);
        ssize_t count = sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        // A partial send counts as not sent.
        sent = count == static_cast<ssize_t>(length);
    }
    if (!sent) qDebugging_Trace(qDEBUG_DISCOVERY, "discovery request not sent: error code %d", errno);
    close(fd);
    return sent;
}

int discover_Receive(int socket, uint8_t* buffer, size_t size, int timeoutMs, uint32_t* sender) {
    if (socket < 0 || buffer == nullptr) return -1;
    // The deadline is fixed once, so a poll cut short by a signal waits only the time left; a
    // timeout of zero or less polls once without waiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    pollfd waiting{socket, POLLIN, 0};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int ready = poll(&waiting, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready > 0) break;
        // poll returns 0 on timeout and sets errno only on -1; each gives -1 here except an
        // interrupted call, which loops.
        if (ready == 0 || errno != EINTR) return -1;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_DONTWAIT keeps recvfrom from blocking even if the datagram poll saw is gone.
    ssize_t count = recvfrom(socket, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (count < 0) return -1;
    if (sender != nullptr) *sender = from.sin_addr.s_addr;
    return static_cast<int>(count);
}

// Negative handles are ignored, so failed opens can be passed in.
void discover_CloseSocket(int socket) {
    if (socket >= 0) close(socket);
}

// The claim is a Unix socket bound to a name in the abstract namespace: the kernel lets one
// socket hold a name, drops it when its holder closes it or dies (no stale lock file), needs no
// file-system permission shared between users, and keeps one namespace per network namespace,
// exactly as far as the UDP port it stands for is shared.
int discover_TryClaimReplyPort(uint16_t port) {
    // Returns the socket as the claim, DISCOVER_CLAIM_BUSY when another socket holds the name,
    // DISCOVER_CLAIM_UNAVAILABLE otherwise.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qDebugging_Trace(qDEBUG_DISCOVERY, "reply port claim: socket() failed with error code %d", errno);
        return DISCOVER_CLAIM_UNAVAILABLE;
    }
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // The leading NUL puts the name in the abstract namespace; the length below ends it.
    int length = snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "lumenvane-discovery-reply-%u", port);
    // The size covers the family field, the leading NUL and the name without a terminator. For
    // port 5000 the name has 30 characters, so size is the offset plus 31.
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&name), size) != 0) {
        int error = errno;
        close(fd);
        if (error == EADDRINUSE) return DISCOVER_CLAIM_BUSY;
        qDebugging_Trace(qDEBUG_DISCOVERY, "reply port claim: bind() failed with error code %d", error);
        return DISCOVER_CLAIM_UNAVAILABLE;
    }
    return fd;
}

// Closing frees the name at once for the next claimant.
void discover_ReleaseReplyPort(int claim) {
    if (claim >= 0) close(claim);
}
