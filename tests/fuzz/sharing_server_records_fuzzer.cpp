// libFuzzer target for what a search for sharing servers hears, and what a server hears on its
// beacon port: the input is one answer or beacon payload. Only a whole 128-byte record is taken;
// its serial-port path then ends inside its field, and the record taken, sent again as it
// stands, reads back the same. A beacon asks for servers exactly when it begins with the
// discovery text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "discover.h"
#include "discoveryBeacon.h"
#include "sharingServerRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // In a buffer of its own length, so that a read past it is a finding.
    const std::vector<uint8_t> payload(data, data + size);
    const uint8_t* bytes = payload.empty() ? nullptr : payload.data();

    linkSpec spec;
    memset(&spec, 0xA5, sizeof spec);
    const linkSpec untouched = spec;
    if (!sharingServerRecord_Parse(bytes, size, &spec)) {
        if (size == LINKSPEC_SIZE || memcmp(&spec, &untouched, sizeof spec) != 0) abort();
    } else {
        if (size != LINKSPEC_SIZE) abort();
        if (memchr(spec.transport.serial.port, '\0', LINKSPEC_SERIAL_PORT_SIZE) == nullptr) abort();
        // Everything but the path's last byte is the record as sent.
        const size_t path_end = offsetof(linkSpec, transport.serial.port) + LINKSPEC_SERIAL_PORT_SIZE - 1;
        if (memcmp(&spec, data, path_end) != 0 || memcmp(reinterpret_cast<const uint8_t*>(&spec) + path_end + 1,
                                                         data + path_end + 1, LINKSPEC_SIZE - path_end - 1) != 0) {
            abort();
        }
        uint8_t again[LINKSPEC_SIZE];
        memcpy(again, &spec, sizeof again);
        linkSpec reread;
        if (!sharingServerRecord_Parse(again, sizeof again, &reread) || memcmp(&reread, &spec, sizeof spec) != 0) abort();
    }

    const size_t query_length = strlen(DISCOVERY_BEACON_FILTER);
    const bool asks = size >= query_length && memcmp(data, DISCOVERY_BEACON_FILTER, query_length) == 0;
    if (discoveryBeacon_IsQuery(bytes, size) != asks) abort();
    return 0;
}
