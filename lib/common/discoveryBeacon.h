// What a search for sharing servers publishes as its beacon, and how a server tells that beacon
// from others heard on the same port: its payload begins with the discovery text.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether a beacon's payload is a sharing-server discovery query.
bool discoveryBeacon_IsQuery(const uint8_t* payload, size_t length);
