#include "sharingServerRecord.h"

#include <cstring>

bool sharingServerRecord_Parse(const uint8_t* payload, size_t length, linkSpec* spec) {
    if (payload == nullptr || spec == nullptr || length != LINKSPEC_SIZE) return false;
    memcpy(spec, payload, sizeof *spec);
    // A path from the wire is never trusted to end inside the record.
    spec->transport.serial.port[LINKSPEC_SERIAL_PORT_SIZE - 1] = '\0';
    return true;
}
