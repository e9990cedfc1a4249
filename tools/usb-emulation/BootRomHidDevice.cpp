#include "BootRomHidDevice.h"

namespace usb_emulation {

namespace {

constexpr uint8_t kHidInterfaceClass = 3;

// Vendor-defined reports: 1 (16 bytes) and 2 (1024 bytes) out, 3 (4 bytes) and 4 (64 bytes) in.
const std::vector<uint8_t> kReportDescriptor = {
    0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8 bits
    0x85, 0x01, 0x09, 0x01, 0x95, 0x10, 0x91, 0x02,        // report 1: 16 bytes out
    0x85, 0x02, 0x09, 0x01, 0x96, 0x00, 0x04, 0x91, 0x02,  // report 2: 1024 bytes out
    0x85, 0x03, 0x09, 0x01, 0x95, 0x04, 0x81, 0x02,        // report 3: 4 bytes in
    0x85, 0x04, 0x09, 0x01, 0x95, 0x40, 0x81, 0x02,        // report 4: 64 bytes in
    0xC0,              // end collection
};

}  // namespace

BootRomHidDevice::BootRomHidDevice(const imx_boot_rom::BootRomSettings& settings) : rom_(settings) {}

UsbIdentity BootRomHidDevice::usb_identity() {
    UsbIdentity identity;
    identity.vendor_id = imx_boot_rom::kBootRomVendorId;
    identity.product_id = imx_boot_rom::kBootRomProductId;
    identity.manufacturer = "Simulated";
    identity.product = "i.MX RT1050 boot ROM";
    identity.serial_text = "";
    identity.interface_class = kHidInterfaceClass;
    identity.interface_subclass = 0;
    identity.interface_protocol = 0;
    return identity;
}

void BootRomHidDevice::receive_report(const uint8_t* report, size_t length, TimePoint now) {
    rom_.receive_report(report, length, now);
}

std::optional<std::vector<uint8_t>> BootRomHidDevice::take_input_report(TimePoint) { return rom_.take_report(); }

std::vector<uint8_t> BootRomHidDevice::report_descriptor() const { return kReportDescriptor; }

BusRequest BootRomHidDevice::take_bus_request(TimePoint) {
    if (!rom_.jump() || jump_reported_) return {};
    jump_reported_ = true;
    if (jump_listener_) jump_listener_(rom_);
    return {BusRequest::Kind::Unplug, std::chrono::milliseconds{0}, std::nullopt};
}

}  // namespace usb_emulation
