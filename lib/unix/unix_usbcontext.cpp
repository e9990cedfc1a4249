// Contexts of libusb for the process's shared USB context.
#include "qUsbContext.h"

#include <libusb.h>

libusb_context* qUsbContext_Start() {
    libusb_context* context = nullptr;
    return libusb_init(&context) == LIBUSB_SUCCESS ? context : nullptr;
}

void qUsbContext_End(libusb_context* context) { libusb_exit(context); }
