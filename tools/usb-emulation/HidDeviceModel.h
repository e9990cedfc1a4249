// What sits behind an emulated HID device's hidraw node: output reports from the host in, input
// reports for the host out, and the device's wish to leave the bus. Reports carry their id as the
// first byte, as hidraw passes them. The testbed calls a model from one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "DeviceModel.h"

namespace usb_emulation {

class HidDeviceModel {
public:
    virtual ~HidDeviceModel() = default;

    // One write() of the host: a report, id first.
    virtual void receive_report(const uint8_t* report, size_t length, TimePoint now) = 0;
    // The next input report due to the host, id first.
    virtual std::optional<std::vector<uint8_t>> take_input_report(TimePoint now) = 0;
    virtual bool input_pending() const = 0;
    // What HIDIOCGRDESC and the sysfs report_descriptor give.
    virtual std::vector<uint8_t> report_descriptor() const = 0;
    // Asked after every report; an Unplug takes the device off the bus once the host has
    // collected its input reports (or shortly after, if it never does).
    virtual BusRequest take_bus_request(TimePoint) { return {}; }
};

}  // namespace usb_emulation
