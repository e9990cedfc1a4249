// The i.MX liveloader: the small loader that the boot ROM of an i.MX part runs from RAM in
// recovery. It answers on USB like a module under this serial number, which also names the store
// entry that holds its default image.
#pragma once

#include <cstdint>

constexpr uint32_t LIVELOADER_SERIAL = 0xEBEBEBFF;
