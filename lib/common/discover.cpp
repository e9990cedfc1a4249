/*
 * Searches for modules on USB, on the local Ethernet networks or on the sharing network, and hands
 * each one to a caller's callback as a linkSpec. A USB search walks the bus's devices and keeps
 * those whose serial string is eight hexadecimal digits. An Ethernet search multicasts one request
 * through each interface and then reads replies on the reply port until no reply arrives in time,
 * the overall limit passes or the callback asks to stop. Each spec goes through discover_Offer
 * with the search's DiscoverFoundCount, whose value is returned. FindModule and FindFirstModule
 * run such a search with a ready-made callback that copies the chosen spec into a newly created
 * one.
 */
#include "discover.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "discoverInternal.h"
#include "discoverReplyTurn.h"
#include "discoveryReply.h"
#include "qDebugging.h"
#include "discoverPlatform.h"

namespace {

// USB: modules report their serial number as exactly eight hexadecimal digits.
constexpr size_t USB_SERIAL_DIGITS = 8;

// Ethernet: one request to the modules' group, answered by each module on the reply port.
constexpr uint32_t ETHERNET_REQUEST_GROUP = discover_IPv4Address(232, 2, 2, 2);
constexpr uint16_t ETHERNET_REQUEST_PORT = 9888;
constexpr uint16_t ETHERNET_REPLY_PORT = 9889;
constexpr int ETHERNET_REPLY_WAIT_MS = 2000;  // after the request and after each reply
// The whole reply phase, however many replies keep coming: a search always ends.
constexpr int ETHERNET_SEARCH_LIMIT_MS = 10000;
constexpr size_t ETHERNET_DATAGRAM_SIZE = DISCOVERY_REPLY_SIZE;
constexpr uint8_t ETHERNET_REQUEST_MARK = 1;  // first byte of a request

// ---- USB ----

bool parse_usb_serial(const char* text, uint32_t* serial_number) {
    // The length is checked first, so a longer or shorter string is rejected before any digit is
    // read; text must be NUL-terminated.
    if (strlen(text) != USB_SERIAL_DIGITS) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < USB_SERIAL_DIGITS; ++i) {
        char digit = text[i];
        uint32_t nibble;
        if (digit >= '0' && digit <= '9') {
            nibble = static_cast<uint32_t>(digit - '0');
        } else if (digit >= 'A' && digit <= 'F') {
            nibble = static_cast<uint32_t>(digit - 'A' + 10);
        } else if (digit >= 'a' && digit <= 'f') {
            nibble = static_cast<uint32_t>(digit - 'a' + 10);
        } else {
            return false;  // not a module's serial number, whatever its length
        }
        // Digits shift in most significant first: "40F5849A" gives 0x40F5849A, and eight nibbles
        // fill exactly 32 bits, so nothing overflows.
        value = (value << 4) | nibble;
    }
    *serial_number = value;
    return true;
}

struct UsbSearch {
    qDiscoveryCallback callback;
    void* reference;
    DiscoverFoundCount count;
};

bool visit_usb_module(const char* serial_text, uint16_t product_id, void* reference) {
    auto* search = static_cast<UsbSearch*>(reference);
    linkSpec spec{};
    spec.type = linkTypeUSB;
    if (!parse_usb_serial(serial_text, &spec.serialNumber)) {
        qDebugging_Trace(qDEBUG_DISCOVERY, "USB device with serial string \"%s\" passed over", serial_text);
        // Returning true lets the walk go on past this device, which is never offered or counted.
        return true;
    }
    // Only the low byte of the product id is kept: product 0x0113 gives model 0x13.
    spec.model = product_id & 0xFF;
    spec.transport.usb.serialNumber = spec.serialNumber;
    return discover_Offer(spec, search->callback, search->reference, search->count);
}

uint8_t enumerate_usb(qDiscoveryCallback callback, void* reference) {
    UsbSearch search{callback, reference, {}};
    if (!discover_VisitUsbModules(visit_usb_module, &search)) qDebugging_Trace(qDEBUG_DISCOVERY, "no USB device list");
    return search.count.value;
}

// ---- Ethernet ----

// Sends the request through every interface; true when at least one went out.
bool send_ethernet_requests() {
    // Only the first byte is set; aggregate initialization zeroes the rest of the request.
    uint8_t request[ETHERNET_DATAGRAM_SIZE] = {ETHERNET_REQUEST_MARK};
    std::vector<uint32_t> interfaces;
    if (!discover_RequestInterfaces(&interfaces)) {
        // Without an interface list, a single request goes out with interface 0.
        return discover_SendMulticast(0, ETHERNET_REQUEST_GROUP, ETHERNET_REQUEST_PORT, request, sizeof request);
    }
    bool any_sent = false;
    // An interface that cannot send (no multicast on it, say) costs only its own request.
    for (uint32_t interface : interfaces) {
        any_sent |= discover_SendMulticast(interface, ETHERNET_REQUEST_GROUP, ETHERNET_REQUEST_PORT, request,
                                           sizeof request);
    }
    return any_sent;
}

uint8_t enumerate_ethernet(qDiscoveryCallback callback, void* reference) {
    DiscoverFoundCount count;
    // Held until the reply socket is closed, below; it goes out of scope after that.
    DiscoverReplyTurn turn(ETHERNET_REPLY_PORT);
    int replies = discover_OpenReplySocket(ETHERNET_REPLY_PORT);
    // The turn is released by its destructor on each return, so these early exits need only close
    // the socket.
    if (replies < 0) return 0;
    if (!send_ethernet_requests()) {
        discover_CloseSocket(replies);
        return 0;
    }
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ETHERNET_SEARCH_LIMIT_MS);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            qDebugging_Trace(qDEBUG_DISCOVERY, "Ethernet search: replies still coming after %d ms; search ended",
                             ETHERNET_SEARCH_LIMIT_MS);
            break;
        }
        uint8_t reply[ETHERNET_DATAGRAM_SIZE];
        uint32_t sender = 0;
        // Each receive waits for the quiet time or the time left, whichever is less: with 1500 ms
        // left it waits 1500 ms, so no wait runs past the 10 s limit.
        int wait = static_cast<int>(std::min<long long>(ETHERNET_REPLY_WAIT_MS, left.count()));
        int length = discover_Receive(replies, reply, sizeof reply, wait, &sender);
        // A negative result from discover_Receive ends the collection; the count gathered so far
        // is still returned.
        if (length < 0) break;
        linkSpec spec;
        // A reply that does not parse is skipped uncounted and does not stop the search.
        if (!discoveryReply_Parse(reply, static_cast<size_t>(length), sender, &spec)) {
            qDebugging_Trace(qDEBUG_DISCOVERY, "Ethernet reply of %d bytes has no serial number; passed over", length);
            continue;
        }
        if (!discover_Offer(spec, callback, reference, count)) break;
    }
    discover_CloseSocket(replies);
    return count.value;
}

// ---- ready-made searches ----

bool match_serial_number(const linkSpec* spec, bool* found, void* reference) {
    auto* wanted = static_cast<linkSpec*>(reference);
    // On a match, the whole spec the module reported replaces the wanted one, and returning false
    // ends the search.
    if (spec->serialNumber != wanted->serialNumber) return true;
    *wanted = *spec;
    *found = true;
    return false;
}

bool take_first_module(const linkSpec* spec, bool* found, void* reference) {
    // A module reporting serial number 0 is passed over and the search goes on.
    if (spec->serialNumber == 0) return true;
    *static_cast<linkSpec*>(reference) = *spec;
    *found = true;
    return false;
}

linkSpec* search_for_one(linkType type, uint32_t serialNumber, qDiscoveryCallback callback, uint32_t networkInterface) {
    linkSpec* spec = qLinkSpec_Create(type);
    if (spec == nullptr) return nullptr;
    spec->serialNumber = serialNumber;
    // When no spec was marked found, Destroy deletes the spec and sets the pointer to null, so the
    // caller gets none.
    if (qDiscovery_EnumerateModules(type, callback, spec, networkInterface) == 0) qLinkSpec_Destroy(&spec);
    return spec;
}

}  // namespace

uint8_t qDiscovery_EnumerateModules(linkType type, qDiscoveryCallback callback, void* reference,
                                    uint32_t networkInterface) {
    // Without a callback nothing is searched and 0 is returned.
    if (callback == nullptr) return 0;
    switch (type) {
        case linkTypeUSB: return enumerate_usb(callback, reference);
        case linkTypeTCPIP: return enumerate_ethernet(callback, reference);
        case linkTypeQEther: return qDiscovery_Enumerate_qEtherModules(callback, reference, networkInterface);
        default: return 0;
    }
}

linkSpec* qDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return search_for_one(type, serialNumber, match_serial_number, networkInterface);
}

linkSpec* qDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return search_for_one(type, 0, take_first_module, networkInterface);
}

linkSpec* qLinkSpec_Create(linkType type) {
    // Value-initialization zeroes every field before the type is set.
    linkSpec* spec = new (std::nothrow) linkSpec{};
    if (spec != nullptr) spec->type = type;
    return spec;
}

linkSpec* qLinkSpec_Copy(const linkSpec* spec) {
    if (spec == nullptr) return nullptr;
    // The new record is not zeroed, because memcpy overwrites all of it.
    linkSpec* copy = new (std::nothrow) linkSpec;
    if (copy != nullptr) memcpy(copy, spec, sizeof *copy);
    return copy;
}

qErr qLinkSpec_Destroy(linkSpec** spec) {
    // A null pointer, or a pointer to null, gives qErrParam and deletes nothing.
    if (spec == nullptr || *spec == nullptr) return qErrParam;
    delete *spec;
    *spec = nullptr;
    return qErrNone;
}
