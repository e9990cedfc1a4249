// The one libusb context of the process, shared by every USB stream and by USB discovery.
#pragma once

#include <cstdint>

#include "qError.h"

struct libusb_context;

// The shared context, made with libusb_init on first use; none when libusb cannot start.
libusb_context* Lumenvane_libusb_context();
// Makes sure the context exists: qErrNone, or qErrInitialization when libusb cannot start.
qErr Lumenvane_libusb_init();
// Ends the context, whoever may still use it, and forgets it; the next use makes a new one,
// which sees the bus anew (a module that restarted under a new address, for one). Contexts set
// aside by Lumenvane_libusb_renew are ended too.
void Lumenvane_libusb_exit();

// Sets the context aside for the devices opened on it, which go on working, and makes the next
// use start a new one that sees the bus anew. Safe while other threads hold links: unlike
// Lumenvane_libusb_exit it ends nothing (what was set aside is ended by Lumenvane_libusb_exit).
void Lumenvane_libusb_renew();

// A fresh look at the USB bus for one module: a context of its own, made and ended within the
// call, so the shared one and the links on it are left alone. True when a module with this
// serial number is on the bus. A context made before a module came back may not see it where
// the system's hotplug events do not reach the program (as on an emulated bus).
bool Lumenvane_libusb_module_on_bus(uint32_t serial);
