// The simulated i.MX RT1050 boot ROM served as its USB HID device 1FC9:0130: command and data
// reports in (ids 1 and 2), the security status and the status or data out (ids 3 and 4). After a
// jump into loaded memory the ROM has handed the processor to the loader: the device leaves the
// bus once the host has collected the last answer.
#pragma once

#include <functional>

#include "BootRom.h"
#include "HidDeviceModel.h"
#include "UsbIdentity.h"

namespace usb_emulation {

class BootRomHidDevice : public HidDeviceModel {
public:
    explicit BootRomHidDevice(const imx_boot_rom::BootRomSettings& settings = {});

    // Vendor 0x1FC9, product 0x0130, HID interface.
    static UsbIdentity usb_identity();

    imx_boot_rom::BootRom& rom() { return rom_; }
    const imx_boot_rom::BootRom& rom() const { return rom_; }
    // Called (with the testbed's lock held) once the ROM has jumped.
    void on_jump(std::function<void(const imx_boot_rom::BootRom&)> listener) { jump_listener_ = std::move(listener); }

    void receive_report(const uint8_t* report, size_t length, TimePoint now) override;
    std::optional<std::vector<uint8_t>> take_input_report(TimePoint now) override;
    bool input_pending() const override { return rom_.report_pending(); }
    std::vector<uint8_t> report_descriptor() const override;
    BusRequest take_bus_request(TimePoint now) override;

private:
    imx_boot_rom::BootRom rom_;
    bool jump_reported_ = false;
    std::function<void(const imx_boot_rom::BootRom&)> jump_listener_;
};

}  // namespace usb_emulation
