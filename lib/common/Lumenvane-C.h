// The one libusb context of the process, shared by every USB stream and by USB discovery.
#pragma once

#include "qError.h"

struct libusb_context;

// The shared context, made with libusb_init on first use; none when libusb cannot start.
libusb_context* Lumenvane_libusb_context();
// Makes sure the context exists: qErrNone, or qErrInitialization when libusb cannot start.
qErr Lumenvane_libusb_init();
// Forgets the shared context, so that the next use makes a new one, which sees the bus anew (a
// module that restarted under a new address, for one). A context still held (a device open on it
// in another thread) is ended when its last holder lets go of it, not under that holder's feet.
void Lumenvane_libusb_exit();

// The shared context with one more holder, for as long as a device is open on it or a walk of
// its bus lasts; none when libusb cannot start. Each hold is given back with
// Lumenvane_libusb_release.
libusb_context* Lumenvane_libusb_hold();
void Lumenvane_libusb_release(libusb_context* context);
