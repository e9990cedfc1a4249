/*
 * Builds the umockdev record text for the three sysfs levels between an emulated USB device and
 * its hidraw node. hid_names first derives their paths from the USB device's path and the HID
 * index. Each record is built from that same HidNames, so that their P: paths and relative L:
 * links line up.
 */
#include "HidSysfsRecord.h"

#include <cstdio>

namespace usb_emulation {

namespace {

constexpr unsigned kBusUsb = 3;  // BUS_USB in HID_ID
constexpr uint8_t kHidInterfaceClass = 3;
constexpr unsigned kHidrawMajor = 243;

// snprintf into 512 bytes: a longer result is cut to 511 characters.
std::string format(const char* pattern, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

}  // namespace

HidNames hid_names(const std::string& usb_device_path, unsigned hid_index, const UsbIdentity& identity) {
    HidNames names;
    // The last path component names the port: a device path ending in "/1-1" gives the interface
    // ".../1-1/1-1:1.0". With no "/" at all, npos + 1 wraps to 0 and the whole path is used.
    const std::string port_name = usb_device_path.substr(usb_device_path.rfind('/') + 1);
    names.interface_path = usb_device_path + "/" + port_name + ":1.0";
    names.hid_path = names.interface_path +
                     format("/%04X:%04X:%04X.%04X", kBusUsb, identity.vendor_id, identity.product_id, hid_index + 1);
    names.hidraw_path = names.hid_path + format("/hidraw/hidraw%u", hid_index);
    names.device_node = format("/dev/hidraw%u", hid_index);
    return names;
}

std::string hid_interface_record(const HidNames& names) {
    std::string record;
    record += "P: " + names.interface_path + "\n";
    record += "E: DEVTYPE=usb_interface\n";
    record += "E: SUBSYSTEM=usb\n";
    record += "E: DRIVER=usbhid\n";
    record += "A: bInterfaceNumber=00\n";
    record += format("A: bInterfaceClass=%02x\n", kHidInterfaceClass);
    record += "A: bInterfaceSubClass=00\n";
    record += "A: bInterfaceProtocol=00\n";
    record += "A: bNumEndpoints=02\n";
    return record;
}

std::string hid_device_record(const HidNames& names, const UsbIdentity& identity, const std::vector<uint8_t>& report_descriptor) {
    std::string record;
    record += "P: " + names.hid_path + "\n";
    record += "E: SUBSYSTEM=hid\n";
    record += "E: DRIVER=hid-generic\n";
    // Here the ids are padded to eight digits, so vendor 0x1FC9 is written 00001FC9.
    record += format("E: HID_ID=%04X:%08X:%08X\n", kBusUsb, identity.vendor_id, identity.product_id);
    record += "E: HID_NAME=" + identity.manufacturer + " " + identity.product + "\n";
    record += "E: HID_PHYS=usb-emulated/input0\n";
    record += "E: HID_UNIQ=" + identity.serial_text + "\n";
    // Links the hid device to its parent, the interface one level up.
    record += "L: device=..\n";
    record += "H: report_descriptor=";
    // Written as unbroken upper-case hex pairs, two characters per byte.
    for (uint8_t byte : report_descriptor) record += format("%02X", byte);
    record += "\n";
    return record;
}

std::string hidraw_record(const HidNames& names, unsigned hid_index) {
    std::string record;
    record += "P: " + names.hidraw_path + "\n";
    // No contents: umockdev backs the node with a pseudo-terminal.
    record += format("N: hidraw%u\n", hid_index);
    record += "E: SUBSYSTEM=hidraw\n";
    record += "E: DEVNAME=" + names.device_node + "\n";
    record += format("E: MAJOR=%u\n", kHidrawMajor);
    record += format("E: MINOR=%u\n", hid_index);
    record += format("A: dev=%u:%u\n", kHidrawMajor, hid_index);
    // hidapi reads the hid device's uevent file through this link when it filters by ids.
    record += "L: device=../..\n";
    return record;
}

}  // namespace usb_emulation
