// One emulated HID device on the bus, served through its hidraw node: hidapi's enumeration finds
// it through sysfs, open() reaches umockdev's pseudo-terminal for the node, and this handler
// answers the reads, writes and hidraw ioctls that the preload forwards.
//
// Reads and writes are intercepted but poll() is not: poll() sees the pseudo-terminal. So while
// input reports wait, one marker byte sits in the terminal's input (written through its master
// side), and it is taken out again when the last report has been read; the host's poll() then
// means what it means on a kernel.
//
// The handlers run on umockdev's worker thread and take the testbed's lock; every other member is
// called with that lock held.
#pragma once

#include <umockdev.h>

#include <memory>
#include <optional>
#include <string>

#include "GObjectRef.h"
#include "HidDeviceModel.h"
#include "HidSysfsRecord.h"
#include "UsbIdentity.h"
#include "UsbfsNode.h"

namespace usb_emulation {

// What a test can see of an emulated HID device.
struct HidState {
    bool plugged = false;
    uint8_t address = 0;
    size_t reports_from_host = 0;
    size_t reports_to_host = 0;
};

class HidrawDevice {
public:
    HidrawDevice(TestbedLock& lock, std::shared_ptr<HidDeviceModel> model, UsbIdentity identity, unsigned hid_index);
    ~HidrawDevice();
    HidrawDevice(const HidrawDevice&) = delete;
    HidrawDevice& operator=(const HidrawDevice&) = delete;

    const UsbIdentity& identity() const { return identity_; }
    const HidState& state() const { return state_; }
    unsigned hid_index() const { return hid_index_; }
    UMockdevIoctlBase* handler() const { return handler_.get(); }

    // The testbed made the node (`master_fd` is umockdev's side of its pseudo-terminal).
    void enter_bus(uint8_t address, const HidNames& names, int master_fd);
    void leave_bus();
    const HidNames& names() const { return names_; }

    // A request to leave that may be carried out now, and when one will be due.
    bool leave_due(TimePoint now) const;
    std::optional<TimePoint> leave_deadline() const;

    // Where the device goes once it has left on its own: this device, after this delay.
    struct Successor {
        size_t device;
        std::chrono::milliseconds delay;
    };
    std::optional<Successor> successor;

private:
    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device);
    static gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device);
    static gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device);

    long ioctl(unsigned long request, UMockdevIoctlData* argument, int& error);
    void update_marker();

    TestbedLock& lock_;
    std::shared_ptr<HidDeviceModel> model_;
    UsbIdentity identity_;
    unsigned hid_index_;
    HidState state_;
    HidNames names_;
    GObjectRef<UMockdevIoctlBase> handler_;
    int master_fd_ = -1;  // umockdev's, not ours to close
    int slave_fd_ = -1;   // ours: to take the marker out again
    bool marked_ = false;
    std::optional<TimePoint> leave_requested_at_;
};

}  // namespace usb_emulation
