// The one libusb context of the process, shared by every USB stream and by USB discovery.
#pragma once

#include <cstdint>

#include "qError.h"

struct libusb_context;

// The shared context, made with libusb_init on first use; none when libusb cannot start.
libusb_context* Lumenvane_libusb_context();
// Makes sure the context exists: qErrNone, or qErrInitialization when libusb cannot start.
qErr Lumenvane_libusb_init();
// Forgets the shared context, so that the next use makes a new one, which sees the bus anew (a
// module that restarted under a new address, for one). A context that nobody holds is ended; one
// still held (a device open on it, perhaps in another thread) is ended when its last holder lets
// go of it, never under that holder's feet.
void Lumenvane_libusb_exit();

// The same, for a search that wants the bus seen anew while other threads hold links: the devices
// opened on the old context go on working on it.
void Lumenvane_libusb_renew();

// A fresh look at the USB bus for one module: a context of its own, made and ended within the
// call, so the shared one and the links on it are left alone. True when a module with this
// serial number is on the bus. A context made before a module came back may not see it where
// the system's hotplug events do not reach the program (as on an emulated bus).
bool Lumenvane_libusb_module_on_bus(uint32_t serial);

// The shared context with one more holder, for as long as a device is open on it or a walk of
// its bus lasts; none when libusb cannot start. Each hold is given back with
// Lumenvane_libusb_release.
libusb_context* Lumenvane_libusb_hold();
void Lumenvane_libusb_release(libusb_context* context);
