// The record a link sharing server answers a discovery with, over the loopback multicast group
// or in its beacon: the 128-byte linkSpec of the module it shares, sent as it stands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linkSpec.h"

// Fills *spec from a received answer: false, and *spec untouched, unless the answer is exactly
// one record long. The serial-port path is cut to end inside its field, whatever the sender put
// there, so the record is safe to hand on as text.
bool sharingServerRecord_Parse(const uint8_t* payload, size_t length, linkSpec* spec);
