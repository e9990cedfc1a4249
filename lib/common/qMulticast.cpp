/*
 * Wraps one multicast socket in an endpoint that is either a sender or a receiver. Create opens
 * the socket in the matching role, Send and Receive refuse the other role and pass the call to the
 * socket layer, and Destroy closes the socket and frees the endpoint.
 */
#include "qMulticast.h"

#include <new>

#include "discoverInternal.h"
#include "qMulticastSocket.h"

struct qMulticast {
    uint32_t groupAddress = 0;  // the send target, with the port
    uint16_t port = 0;
    int socket = -1;
    // Holds only 0 or 1, because Create turns any nonzero argument into 1; it decides whether Send
    // or Receive is allowed.
    uint8_t sender = 0;
};

namespace {

constexpr uint32_t ANY_ADDRESS = 0;
constexpr uint32_t LOOPBACK_ADDRESS = discover_IPv4Address(127, 0, 0, 1);

}  // namespace

qMulticast* qMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, uint8_t sender) {
    if (interfaceAddress == ANY_ADDRESS) interfaceAddress = LOOPBACK_ADDRESS;
    qMulticast* endpoint = new (std::nothrow) qMulticast;
    if (endpoint == nullptr) return nullptr;
    endpoint->sender = sender != 0 ? 1 : 0;
    endpoint->groupAddress = groupAddress;
    endpoint->port = port;
    // The socket opens as a receiver exactly when sender is 0.
    endpoint->socket = qMulticastSocket_Open(interfaceAddress, groupAddress, port, !endpoint->sender);
    if (endpoint->socket < 0) {
        // Frees the half-made endpoint and clears the local pointer before null is returned.
        qMulticast_Destroy(&endpoint);
        return nullptr;
    }
    return endpoint;
}

int qMulticast_Send(qMulticast* endpoint, const void* data, size_t length) {
    if (endpoint == nullptr) return qMULTICAST_NONE;
    if (!endpoint->sender) return qMULTICAST_WRONG_KIND;
    // A null pointer is accepted for an empty datagram; only null with bytes to send fails.
    if (data == nullptr && length > 0) return qMULTICAST_FAILED;
    long sent = qMulticastSocket_Send(endpoint->socket, endpoint->groupAddress, endpoint->port, data, length);
    // Any negative result from the socket layer becomes qMULTICAST_FAILED.
    return sent < 0 ? qMULTICAST_FAILED : static_cast<int>(sent);
}

int qMulticast_Receive(qMulticast* endpoint, void* buffer, size_t size) {
    if (endpoint == nullptr) return qMULTICAST_NONE;
    if (endpoint->sender) return qMULTICAST_WRONG_KIND;
    if (buffer == nullptr) return qMULTICAST_FAILED;
    long received = qMulticastSocket_Receive(endpoint->socket, buffer, size);
    return received < 0 ? qMULTICAST_FAILED : static_cast<int>(received);
}

int qMulticast_Descriptor(const qMulticast* endpoint) { return endpoint == nullptr ? -1 : endpoint->socket; }

int qMulticast_Destroy(qMulticast** endpoint) {
    if (endpoint == nullptr || *endpoint == nullptr) return qMULTICAST_NONE;
    qMulticast* record = *endpoint;
    qMulticastSocket_Close(record->socket);
    delete record;
    *endpoint = nullptr;
    return 0;
}
