/*
 * A payload counts as a discovery query when it begins with the whole filter text; more may
 * follow.
 */
#include "discoveryBeacon.h"

#include <cstring>

#include "discover.h"

bool discoveryBeacon_IsQuery(const uint8_t* payload, size_t length) {
    const size_t filter_length = strlen(DISCOVERY_BEACON_FILTER);
    return payload != nullptr && length >= filter_length && memcmp(payload, DISCOVERY_BEACON_FILTER, filter_length) == 0;
}
