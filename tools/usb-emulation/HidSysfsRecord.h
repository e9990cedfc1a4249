// The sysfs chain hidapi's hidraw back end walks from a hidraw node to its USB device: the
// hidraw class device, its hid device (HID_ID, HID_NAME, HID_UNIQ and the report descriptor), the
// USB interface (bInterfaceNumber) and the USB device (the strings), in umockdev's record format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UsbIdentity.h"

namespace usb_emulation {

struct HidNames {
    std::string interface_path;  // sysfs paths, without /sys
    std::string hid_path;
    std::string hidraw_path;
    std::string device_node;  // /dev/hidrawN
};

HidNames hid_names(const std::string& usb_device_path, unsigned hid_index, const UsbIdentity& identity);
std::string hid_interface_record(const HidNames& names);
std::string hid_device_record(const HidNames& names, const UsbIdentity& identity, const std::vector<uint8_t>& report_descriptor);
std::string hidraw_record(const HidNames& names, unsigned hid_index);

}  // namespace usb_emulation
