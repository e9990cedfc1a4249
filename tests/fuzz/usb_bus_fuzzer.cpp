// libFuzzer target for what USB devices tell the host: device descriptors, serial strings,
// configuration descriptors and the bytes of bulk reads. The input describes a bus that the USB
// layer sees instead of libusb's; discovery walks it (serial strings to serial numbers), each
// module found is opened (interface matching) and read from.
#include <libusb.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "discover.h"
#include "lvusb_driver.h"

namespace {

// Replaces libusb under the USB layer with an in-memory bus rebuilt from each input.
// LLVMFuzzerInitialize installs the fake operations once. For each input, describe_bus resets the
// global bus before discovery, visiting and opening run over it, so nothing from one input carries
// into the next. Device pointers and handles are both addresses of FakeDevice entries in
// bus.devices. All in transfers of every module draw on one shared byte stream.
constexpr size_t MOST_DEVICES = 4;
// Matches the endpoints array: describe_bus takes the endpoint count modulo this plus one, so 0 to
// 4 endpoints always fit.
constexpr size_t MOST_ENDPOINTS = 4;
constexpr int READS_PER_MODULE = 3;

// The setting, interface and config inside point at one another, so a record must stay where
// describe_bus linked it.
struct FakeDevice {
    libusb_device_descriptor descriptor{};
    std::string serial;
    libusb_endpoint_descriptor endpoints[MOST_ENDPOINTS]{};
    libusb_interface_descriptor setting{};
    libusb_interface interface{};
    libusb_config_descriptor config{};
};

struct FakeBus {
    std::vector<FakeDevice> devices;
    std::string bulk;  // what in transfers deliver, in turn
    size_t bulk_position = 0;
};
FakeBus bus;

// libusb's opaque handles and devices are stood in for by pointers to the fake records.
FakeDevice* device_of(void* pointer) { return static_cast<FakeDevice*>(pointer); }

ssize_t get_device_list(libusb_context*, libusb_device*** list) {
    // One extra slot holds the null terminator a libusb list carries; the returned count leaves it
    // out, and free_device_list deletes the array.
    auto** devices = new libusb_device*[bus.devices.size() + 1];
    for (size_t index = 0; index < bus.devices.size(); ++index) {
        devices[index] = reinterpret_cast<libusb_device*>(&bus.devices[index]);
    }
    devices[bus.devices.size()] = nullptr;
    *list = devices;
    return static_cast<ssize_t>(bus.devices.size());
}
void free_device_list(libusb_device** list, int) { delete[] list; }
int get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    *descriptor = device_of(device)->descriptor;
    return LIBUSB_SUCCESS;
}
int open_device(libusb_device* device, libusb_device_handle** handle) {
    *handle = reinterpret_cast<libusb_device_handle*>(device);
    return LIBUSB_SUCCESS;
}
void close_device(libusb_device_handle*) {}
// As libusb does: at most `length` bytes, no terminator added.
int get_string(libusb_device_handle* handle, uint8_t index, unsigned char* text, int length) {
    const FakeDevice* device = device_of(handle);
    // Only the serial-number string exists; any other index is refused.
    if (index != device->descriptor.iSerialNumber) return LIBUSB_ERROR_INVALID_PARAM;
    // Example: a 10-byte serial read into 8 bytes yields 8 bytes and a result of 8, unterminated,
    // so the caller must go by the count.
    int count = static_cast<int>(device->serial.size()) < length ? static_cast<int>(device->serial.size()) : length;
    memcpy(text, device->serial.data(), static_cast<size_t>(count));
    return count;
}
int get_config(libusb_device* device, libusb_config_descriptor** config) {
    *config = &device_of(device)->config;
    return LIBUSB_SUCCESS;
}
// The config belongs to its FakeDevice, so nothing is released.
void free_config(libusb_config_descriptor*) {}
int claim(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }
int release(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }
int bulk_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length, int* transferred,
                  unsigned int) {
    // An out transfer (direction bit clear) is taken whole and reported fully sent.
    if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) {
        *transferred = length;
        return LIBUSB_SUCCESS;
    }
    // Once the shared stream is used up, every in transfer times out with nothing transferred.
    if (bus.bulk_position >= bus.bulk.size()) {
        *transferred = 0;
        return LIBUSB_ERROR_TIMEOUT;
    }
    // Example: with 100 bulk bytes and 64-byte reads, the first gets 64, the second 36, the third
    // times out.
    size_t count = bus.bulk.size() - bus.bulk_position;
    if (count > static_cast<size_t>(length)) count = static_cast<size_t>(length);
    memcpy(data, bus.bulk.data() + bus.bulk_position, count);
    bus.bulk_position += count;
    *transferred = static_cast<int>(count);
    return LIBUSB_SUCCESS;
}
int clear_halt(libusb_device_handle*, unsigned char) { return LIBUSB_SUCCESS; }

// Filled by position, so the order must follow the members of lvusb_operations.
const lvusb_operations FAKE_OPERATIONS = {get_device_list, free_device_list, get_device_descriptor, open_device,
                                          close_device,    get_string,       get_config,            free_config,
                                          claim,           release,          bulk_transfer,         clear_halt};

void describe_bus(fuzz_support::InputReader& input) {
    bus = FakeBus{};
    // 0 to 4 devices: an input byte of 11 gives 11 % 5 = 1.
    size_t count = input.byte() % (MOST_DEVICES + 1);
    bus.devices.resize(count);
    for (FakeDevice& device : bus.devices) {
        // Bit 1 takes the vendor from the input, bit 2 the interface class; bit 4 leaves the
        // interface without an alternate setting, bit 8 the configuration without an interface.
        uint8_t flags = input.byte();
        // Mostly modules, so that the fuzzer gets past the vendor check.
        device.descriptor.idVendor = (flags & 1) ? input.byte() : LVUSB_VENDOR_ID;
        device.descriptor.idProduct = static_cast<uint16_t>(input.byte() | input.byte() << 8);
        device.descriptor.iSerialNumber = input.byte();
        size_t serial_length = input.byte() % 48;
        for (size_t index = 0; index < serial_length; ++index) device.serial += static_cast<char>(input.byte());

        device.setting.bInterfaceClass = (flags & 2) ? input.byte() : LVUSB_INTERFACE_CLASS;
        device.setting.bInterfaceSubClass = LVUSB_INTERFACE_SUBCLASS;
        device.setting.bInterfaceProtocol = LVUSB_INTERFACE_PROTOCOL;
        device.setting.bInterfaceNumber = input.byte();
        device.setting.bNumEndpoints = static_cast<uint8_t>(input.byte() % (MOST_ENDPOINTS + 1));
        for (size_t index = 0; index < device.setting.bNumEndpoints; ++index) {
            device.endpoints[index].bEndpointAddress = input.byte();
            device.endpoints[index].bmAttributes = input.byte();
            device.endpoints[index].wMaxPacketSize = static_cast<uint16_t>(input.byte() | input.byte() << 8);
        }
        // Linked after the resize, so these addresses inside the vector are final.
        device.setting.endpoint = device.endpoints;
        device.interface.altsetting = &device.setting;
        device.interface.num_altsetting = (flags & 4) ? 0 : 1;
        device.config.bNumInterfaces = (flags & 8) ? 0 : 1;
        device.config.interface = &device.interface;
    }
    // What is left of the input becomes the bulk stream.
    bus.bulk = input.rest();
}

bool collect(const linkSpec*, bool* found, void* reference) {
    *found = true;
    ++*static_cast<int*>(reference);
    return true;
}

bool remember_serial(const char* serial_text, uint16_t, void* reference) {
    static_cast<std::vector<std::string>*>(reference)->push_back(serial_text);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Runs once before any input, so every lvusb call below reaches the fake bus.
    lvusb_set_operations(&FAKE_OPERATIONS);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::InputReader input(data, size);
    describe_bus(input);
    int found = 0;
    qDiscovery_EnumerateModules(linkTypeUSB, collect, &found, 0);

    std::vector<std::string> serials;
    // Serials are gathered first and opened only after the visit has returned.
    lvusb_visit_modules(remember_serial, &serials);
    for (const std::string& serial : serials) {
        lvusb_device* device = lvusb_create_usb(true);
        if (device == nullptr) continue;
        // Only a module that opens is read from and written to; the device is destroyed either
        // way.
        if (lvusb_open_lumenvane_USBlib_device(device, serial.c_str()) == qErrNone) {
            for (int read = 0; read < READS_PER_MODULE; ++read) {
                uint8_t buffer[64];
                size_t count = 0;
                lvusb_read_available(device, buffer, sizeof buffer, &count);
                uint8_t byte = 0;
                lvusb_get_from_device(device, &byte);
            }
            const uint8_t request[3] = {0xAD, 0x00, 0xAD};
            lvusb_write_to_device(device, request, sizeof request);
        }
        lvusb_destroy(&device);
    }
    return 0;
}
