// Contexts of libusb for the process's shared USB context, and fresh views of the bus.
#include "qUsbContext.h"

#include <libusb.h>

#include <cstdio>
#include <cstring>

#include "lvusb_driver.h"

namespace {

struct SerialSearch {
    char wanted[LVUSB_SERIAL_TEXT_SIZE];
    bool found;
};

// The serial is compared as text, so only the exact eight-digit upper-case hex form written into
// wanted matches. found records the result of the latest comparison.
bool is_wanted(const char* serial_text, uint16_t, void* reference) {
    auto* search = static_cast<SerialSearch*>(reference);
    search->found = strcmp(serial_text, search->wanted) == 0;
    return !search->found;
}

}  // namespace

libusb_context* qUsbContext_Start() {
    libusb_context* context = nullptr;
    return libusb_init(&context) == LIBUSB_SUCCESS ? context : nullptr;
}

void qUsbContext_End(libusb_context* context) { libusb_exit(context); }

// The kernel driver's answer is taken first. Otherwise the bus is searched by serial text, for
// example 0x1A2B3C as "001A2B3C". The module counts only if the visit succeeds and the last
// comparison matched.
bool qUsbContext_HasModule(libusb_context* context, uint32_t serial) {
    if (lvusb_is_kernel_driver_installed(serial)) return true;
    SerialSearch search{};
    snprintf(search.wanted, sizeof search.wanted, "%08X", serial);
    return lvusb_visit_modules_in(context, is_wanted, &search) && search.found;
}
