// What the shared USB context needs of the platform: starting and ending the USB library.
#pragma once

struct libusb_context;

// A new context of the USB library; none when it cannot start.
libusb_context* qUsbContext_Start();
void qUsbContext_End(libusb_context* context);
