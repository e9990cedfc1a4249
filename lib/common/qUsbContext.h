// What the shared USB context needs of the platform: starting and ending the USB library.
#pragma once

#include <cstdint>

struct libusb_context;

// A new context of the USB library; none when it cannot start.
libusb_context* qUsbContext_Start();
void qUsbContext_End(libusb_context* context);
// Whether the context's view of the bus holds the module with this serial number (its serial
// string, eight upper-case hexadecimal digits), or the kernel driver offers its node.
bool qUsbContext_HasModule(libusb_context* context, uint32_t serial);
