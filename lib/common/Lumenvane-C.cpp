#include "Lumenvane-C.h"

#include <mutex>
#include <vector>

#include "qUsbContext.h"

namespace {

struct SharedContext {
    std::mutex mutex;
    libusb_context* context = nullptr;
    // Renewed contexts, kept for the devices still open on them.
    std::vector<libusb_context*> set_aside;
};

SharedContext& shared() {
    static SharedContext* const instance = new SharedContext;
    return *instance;
}

}  // namespace

libusb_context* Lumenvane_libusb_context() {
    SharedContext& usb = shared();
    std::lock_guard<std::mutex> lock(usb.mutex);
    if (usb.context == nullptr) usb.context = qUsbContext_Start();
    return usb.context;
}

qErr Lumenvane_libusb_init() { return Lumenvane_libusb_context() != nullptr ? qErrNone : qErrInitialization; }

void Lumenvane_libusb_exit() {
    SharedContext& usb = shared();
    std::lock_guard<std::mutex> lock(usb.mutex);
    if (usb.context != nullptr) qUsbContext_End(usb.context);
    usb.context = nullptr;
    for (libusb_context* old : usb.set_aside) qUsbContext_End(old);
    usb.set_aside.clear();
}

void Lumenvane_libusb_renew() {
    SharedContext& usb = shared();
    std::lock_guard<std::mutex> lock(usb.mutex);
    if (usb.context != nullptr) usb.set_aside.push_back(usb.context);
    usb.context = nullptr;
}

bool Lumenvane_libusb_module_on_bus(uint32_t serial) {
    libusb_context* fresh = qUsbContext_Start();
    if (fresh == nullptr) return false;
    const bool found = qUsbContext_HasModule(fresh, serial);
    qUsbContext_End(fresh);
    return found;
}
