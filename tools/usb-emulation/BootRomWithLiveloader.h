// An i.MX RT1050 in its boot ROM on the bus: the ROM's HID device now, and the liveloader (a
// module, serial number EBEBEBFF) off the bus until the ROM has jumped into the loader it was
// given; it comes on `delay` after the ROM has left.
#pragma once

#include <chrono>
#include <memory>

#include "BootRomHidDevice.h"
#include "DeviceModel.h"
#include "UsbTestbed.h"

namespace usb_emulation {

struct BootRomOnBus {
    HidDeviceId rom;
    DeviceId liveloader;
};

inline BootRomOnBus plug_boot_rom_with_liveloader(UsbTestbed& bus, std::shared_ptr<BootRomHidDevice> rom,
                                                  std::shared_ptr<DeviceModel> liveloader,
                                                  const UsbIdentity& liveloader_identity, std::chrono::milliseconds delay) {
    BootRomOnBus plugged;
    plugged.liveloader = bus.add_off_bus(std::move(liveloader), liveloader_identity);
    plugged.rom = bus.plug_hid(std::move(rom), BootRomHidDevice::usb_identity());
    bus.bring_after_hid_leaves(plugged.rom, plugged.liveloader, delay);
    return plugged;
}

}  // namespace usb_emulation
