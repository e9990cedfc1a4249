#include "Lumenvane-C.h"

#include <map>
#include <mutex>

#include "qUsbContext.h"

namespace {

struct SharedContext {
    std::mutex mutex;
    libusb_context* context = nullptr;          // the one handed out now
    std::map<libusb_context*, unsigned> holds;  // holders of each context, current or forgotten
};

SharedContext& shared() {
    static SharedContext* const instance = new SharedContext;
    return *instance;
}

// With the mutex held.
libusb_context* current(SharedContext& usb) {
    if (usb.context == nullptr) usb.context = qUsbContext_Start();
    return usb.context;
}

// With the mutex held: the next use makes a new context; the old one ends now, or with its last holder.
void forget_current(SharedContext& usb) {
    if (usb.context != nullptr && usb.holds.count(usb.context) == 0) qUsbContext_End(usb.context);
    usb.context = nullptr;
}

}  // namespace

libusb_context* Lumenvane_libusb_context() {
    SharedContext& usb = shared();
    std::lock_guard<std::mutex> lock(usb.mutex);
    return current(usb);
}

qErr Lumenvane_libusb_init() { return Lumenvane_libusb_context() != nullptr ? qErrNone : qErrInitialization; }

void Lumenvane_libusb_exit() {
    SharedContext& usb = shared();
    std::lock_guard<std::mutex> lock(usb.mutex);
    forget_current(usb);
}

void Lumenvane_libusb_renew() {
    SharedContext& usb = shared();
    std::lock_guard<std::mutex> lock(usb.mutex);
    forget_current(usb);
}

bool Lumenvane_libusb_module_on_bus(uint32_t serial) {
    libusb_context* fresh = qUsbContext_Start();
    if (fresh == nullptr) return false;
    const bool found = qUsbContext_HasModule(fresh, serial);
    qUsbContext_End(fresh);
    return found;
}

libusb_context* Lumenvane_libusb_hold() {
    SharedContext& usb = shared();
    std::lock_guard<std::mutex> lock(usb.mutex);
    libusb_context* context = current(usb);
    if (context != nullptr) ++usb.holds[context];
    return context;
}

void Lumenvane_libusb_release(libusb_context* context) {
    if (context == nullptr) return;
    SharedContext& usb = shared();
    std::lock_guard<std::mutex> lock(usb.mutex);
    auto held = usb.holds.find(context);
    if (held == usb.holds.end()) return;
    if (--held->second > 0) return;
    usb.holds.erase(held);
    // A context forgotten while held ends with its last holder.
    if (context != usb.context) qUsbContext_End(context);
}
