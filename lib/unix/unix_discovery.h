// The Linux discovery back end: it provides the calls of discoverPlatform.h.
#pragma once

#include <cstdint>
#include <vector>

#include "discoverPlatform.h"

// The back end's own name for the request interface list, which its tests call it by.
inline bool unix_discovery_RequestInterfaces(std::vector<uint32_t>* addresses) {
    return discover_RequestInterfaces(addresses);
}
