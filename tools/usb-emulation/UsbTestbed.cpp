/*
 * Emulates a USB bus on a umockdev testbed, where usbfs devices backed by models and HID devices
 * backed by hidraw nodes enter and leave the sandbox's sysfs, each at an address from a
 * round-robin allocator. Two locks order the work: bus_mutex_ serialises bus changes, and the
 * state lock, which umockdev's ioctl handler thread also takes, is dropped around every umockdev
 * call. The service thread started in the constructor serves model deadlines. When a model's bus
 * request, a HID departure or a delayed return falls due, it carries out those changes one at a
 * time. Nodes of earlier enumerations are kept by address until no client holds them, and
 * destruction stops the thread, detaches handlers and only then releases the testbed.
 */
#include "UsbTestbed.h"

#include <umockdev.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "HidSysfsRecord.h"
#include "SysfsRecord.h"

namespace usb_emulation {

namespace {

constexpr uint8_t kFirstDeviceAddress = 2;  // 1 is the root hub
constexpr uint8_t kLastDeviceAddress = 127;
// HID devices sit on root-hub ports of their own, clear of the modules' ports.
constexpr unsigned kFirstHidPort = 100;

// Turns a GError into its message and frees it. A null error gives "unknown error", so callers can
// pass the out-parameter of a failed call without checking it first.
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

// The GLib string from umockdev is copied and freed at once. The service thread starts last, so
// testbed_ and root_directory_ are set before it can carry out any bus change.
UsbTestbed::UsbTestbed() {
    testbed_ = umockdev_testbed_new();
    if (testbed_ == nullptr) throw std::runtime_error("umockdev cannot make a testbed");
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_directory_ = root;
    g_free(root);
    service_thread_ = std::thread([this] { service_loop(); });
}

UsbTestbed::~UsbTestbed() {
    {
        std::lock_guard guard(lock_.mutex);
        // Set under the lock the service loop checks it with, so the loop cannot miss the notify
        // between its check and its wait.
        stopping_ = true;
    }
    lock_.changed.notify_all();
    service_thread_.join();

    // Gathers every node whose ioctl handler may still be attached: retired nodes, plugged usbfs
    // devices at their address, and plugged HID devices. They are detached after the lock is
    // released, since no umockdev call is made with it held.
    std::vector<std::string> attached;
    {
        std::lock_guard guard(lock_.mutex);
        for (const auto& [address, node] : retired_nodes_) attached.push_back(node->device_node());
        for (const auto& device : devices_) {
            if (device->state().plugged) attached.push_back(usb_device_node(device->state().address));
        }
        for (const auto& hid : hid_devices_) {
            if (hid->state().plugged) attached.push_back(hid->names().device_node);
        }
    }
    for (const std::string& node : attached) umockdev_testbed_detach_ioctl(testbed_, node.c_str(), nullptr);
    // Ends umockdev's worker thread and removes the sandbox; only then may the nodes go.
    g_object_unref(testbed_);
    // The worker ends inside GLib, out of ThreadSanitizer's sight; its handlers let go of this lock
    // last, so taking it once more orders them before the devices are destroyed.
    std::lock_guard after_worker(lock_.mutex);
}

// Device id N gets root-hub port N + 1, so device 0 sits on port 1. Its sysfs path is recorded
// here so leave_bus can find it later without recomputing it.
DeviceId UsbTestbed::plug(std::shared_ptr<DeviceModel> model, const UsbIdentity& identity) {
    std::lock_guard bus(bus_mutex_);
    DeviceId id;
    {
        std::lock_guard guard(lock_.mutex);
        id = devices_.size();
        devices_.push_back(std::make_unique<EmulatedDevice>(std::move(model), identity));
        device_paths_.push_back("/sys" + usb_device_path(static_cast<unsigned>(id) + 1));
    }
    enter_bus(id);
    return id;
}

// Same bookkeeping as plug, but without enter_bus; the device stays unplugged until reenumerate or
// a pending return brings it on.
DeviceId UsbTestbed::add_off_bus(std::shared_ptr<DeviceModel> model, const UsbIdentity& identity) {
    std::lock_guard bus(bus_mutex_);
    std::lock_guard guard(lock_.mutex);
    const DeviceId id = devices_.size();
    devices_.push_back(std::make_unique<EmulatedDevice>(std::move(model), identity));
    device_paths_.push_back("/sys" + usb_device_path(static_cast<unsigned>(id) + 1));
    return id;
}

// HID id N uses port kFirstHidPort + N (HID 0 on port 100) and adds four records in order: USB
// device, interface, HID device, hidraw. The device is marked on the bus twice, first with no
// terminal (-1) so its address is reserved while the lock is dropped, then with the terminal
// umockdev made. Waiters are woken only after the second step, so they see the complete state.
HidDeviceId UsbTestbed::plug_hid(std::shared_ptr<HidDeviceModel> model, const UsbIdentity& identity) {
    std::lock_guard bus(bus_mutex_);
    std::unique_lock guard(lock_.mutex);
    const HidDeviceId id = hid_devices_.size();
    hid_devices_.push_back(std::make_unique<HidrawDevice>(lock_, model, identity, static_cast<unsigned>(id)));
    HidrawDevice& device = *hid_devices_.back();
    // allocate_address needs both locks, and both are held here.
    const uint8_t address = allocate_address();
    const std::string usb_path = usb_device_path(kFirstHidPort + static_cast<unsigned>(id));
    const HidNames names = hid_names(usb_path, static_cast<unsigned>(id), identity);
    const std::string records[] = {
        usb_device_record(kFirstHidPort + static_cast<unsigned>(id), address, identity),
        hid_interface_record(names),
        hid_device_record(names, identity, model->report_descriptor()),
        hidraw_record(names, static_cast<unsigned>(id)),
    };
    // The address is taken before the lock goes: bus changes are serialised by bus_mutex_.
    device.enter_bus(address, names, -1);
    guard.unlock();
    GError* error = nullptr;
    for (const std::string& record : records) {
        if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
            throw std::runtime_error("umockdev refuses the HID device record: " + take_error(error));
        }
    }
    // The testbed's end of the node's terminal; a negative value means umockdev has no such node,
    // which is checked before any handler is attached.
    const int master = umockdev_testbed_get_dev_fd(testbed_, names.device_node.c_str());
    if (master < 0) throw std::runtime_error("umockdev made no terminal for " + names.device_node);
    if (!umockdev_testbed_attach_ioctl(testbed_, names.device_node.c_str(), device.handler(), &error)) {
        throw std::runtime_error("cannot attach the hidraw handler to " + names.device_node + ": " + take_error(error));
    }
    guard.lock();
    device.enter_bus(address, names, master);
    guard.unlock();
    lock_.changed.notify_all();
    return id;
}

// Read by hid_leave_bus under the lock, so a successor set before the HID device leaves is used
// for that departure.
void UsbTestbed::bring_after_hid_leaves(HidDeviceId hid, DeviceId successor, std::chrono::milliseconds delay) {
    std::lock_guard guard(lock_.mutex);
    hid_devices_.at(hid)->successor = HidrawDevice::Successor{successor, delay};
}

HidState UsbTestbed::hid_state(HidDeviceId hid) const {
    std::lock_guard guard(lock_.mutex);
    return hid_devices_.at(hid)->state();
}

// The condition is evaluated under the lock at each wake. at() throws std::out_of_range for an
// unknown id.
bool UsbTestbed::wait_for_hid(HidDeviceId hid, const std::function<bool(const HidState&)>& condition,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_.mutex);
    return lock_.changed.wait_for(guard, timeout, [&] { return condition(hid_devices_.at(hid)->state()); });
}

// Does nothing for a device already off the bus. Names and successor are copied under the lock
// because every umockdev call that follows runs without it. Callers hold bus_mutex_, as
// carry_out_bus_change does.
void UsbTestbed::hid_leave_bus(HidDeviceId hid) {
    std::unique_lock guard(lock_.mutex);
    HidrawDevice& leaving = *hid_devices_.at(hid);
    if (!leaving.state().plugged) return;
    leaving.leave_bus();
    const HidNames names = leaving.names();
    const std::optional<HidrawDevice::Successor> successor = leaving.successor;
    const std::string usb_path = "/sys" + usb_device_path(kFirstHidPort + static_cast<unsigned>(hid));
    guard.unlock();
    lock_.changed.notify_all();
    // The handler is detached before the sysfs entries are removed.
    umockdev_testbed_detach_ioctl(testbed_, names.device_node.c_str(), nullptr);
    // Children first, each with its own uevent, as the kernel reports an unplug.
    for (const std::string& path : {"/sys" + names.hidraw_path, "/sys" + names.hid_path, "/sys" + names.interface_path, usb_path}) {
        umockdev_testbed_uevent(testbed_, path.c_str(), "remove");
    }
    umockdev_testbed_remove_device(testbed_, usb_path.c_str());
    // The successor becomes a pending return at now + delay, so with a delay of 500 ms the service
    // loop brings it on about 500 ms after this removal.
    if (successor) {
        guard.lock();
        pending_returns_.push_back({successor->device, std::chrono::steady_clock::now() + successor->delay, std::nullopt});
        guard.unlock();
        lock_.changed.notify_all();
    }
}

// Pending returns are dropped first, so a device scheduled to come back stays off the bus.
void UsbTestbed::unplug(DeviceId id) {
    std::lock_guard bus(bus_mutex_);
    {
        std::lock_guard guard(lock_.mutex);
        std::erase_if(pending_returns_, [id](const PendingReturn& entry) { return entry.device == id; });
    }
    leave_bus(id);
}

// Earlier schedules for the device are dropped, so only this one counts. With off_bus above zero,
// the service loop brings the device back and applies the new serial then. With zero, the serial
// is set and the device re-enters at once, at a new address because allocation moves on.
void UsbTestbed::reenumerate(DeviceId id, std::chrono::milliseconds off_bus, std::optional<std::string> new_serial_text) {
    std::lock_guard bus(bus_mutex_);
    leave_bus(id);
    {
        std::lock_guard guard(lock_.mutex);
        std::erase_if(pending_returns_, [id](const PendingReturn& entry) { return entry.device == id; });
        if (off_bus.count() > 0) {
            pending_returns_.push_back({id, std::chrono::steady_clock::now() + off_bus, std::move(new_serial_text)});
            lock_.changed.notify_all();
            return;
        }
        if (new_serial_text) device(id).set_serial_text(*new_serial_text);
    }
    enter_bus(id);
}

// Replaces the whole fault set rather than merging with what is left of the old one.
void UsbTestbed::set_faults(DeviceId id, const UsbFaults& faults) {
    std::lock_guard guard(lock_.mutex);
    device(id).faults() = faults;
}

UsbFaults UsbTestbed::faults(DeviceId id) const {
    std::lock_guard guard(lock_.mutex);
    return device(id).faults();
}

DeviceState UsbTestbed::state(DeviceId id) const {
    std::lock_guard guard(lock_.mutex);
    return device(id).state();
}

UsbIdentity UsbTestbed::identity(DeviceId id) const {
    std::lock_guard guard(lock_.mutex);
    return device(id).identity();
}

bool UsbTestbed::wait_for(DeviceId id, const std::function<bool(const DeviceState&)>& condition,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_.mutex);
    return lock_.changed.wait_for(guard, timeout, [&] { return condition(device(id).state()); });
}

// Does nothing for a plugged device. The address is allocated first, and any retired node at it is
// cleared away. The new node's handler is attached before the sysfs record is added, so the
// record's appearance is the last step.
void UsbTestbed::enter_bus(DeviceId id) {
    std::unique_lock guard(lock_.mutex);
    EmulatedDevice& entering = device(id);
    if (entering.state().plugged) return;
    const uint8_t address = allocate_address();
    const std::string node_path = usb_device_node(address);

    // A node of an earlier enumeration at this address has no client left; it makes room.
    if (auto retired = retired_nodes_.find(address); retired != retired_nodes_.end()) {
        // Moved out so the node stays alive until its handler is detached; it is destroyed at the
        // end of the block, with the lock held again.
        std::shared_ptr<UsbfsNode> old_node = std::move(retired->second);
        retired_nodes_.erase(retired);
        guard.unlock();
        umockdev_testbed_detach_ioctl(testbed_, node_path.c_str(), nullptr);
        guard.lock();
    }

    // The node, its FIFO and its ioctl handler exist before the device appears, so a host that
    // opens it at once finds it complete.
    std::filesystem::create_directories(std::filesystem::path(root_directory_ + node_path).parent_path());
    // Made under the lock because the node refers to the device and the shared lock.
    auto node = std::make_shared<UsbfsNode>(lock_, entering, node_path, root_directory_ + node_path);
    guard.unlock();
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, node_path.c_str(), node->handler(), &error)) {
        throw std::runtime_error("cannot attach the usbfs handler to " + node_path + ": " + take_error(error));
    }
    guard.lock();
    entering.enter_bus(node, address);
    // Uses port id + 1, the same port plug recorded in device_paths_.
    const std::string record = usb_device_record(static_cast<unsigned>(id) + 1, address, entering.identity());
    guard.unlock();
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
        throw std::runtime_error("umockdev refuses the device record: " + take_error(error));
    }
    lock_.changed.notify_all();
}

// The node the device gives up is kept in retired_nodes_ under its address, replacing any older
// one there. Hosts that still hold it open keep a live handle, and allocate_address skips that
// address until the node has no clients. The syspath is copied before unlocking.
void UsbTestbed::leave_bus(DeviceId id) {
    std::unique_lock guard(lock_.mutex);
    EmulatedDevice& leaving = device(id);
    if (!leaving.state().plugged) return;
    const uint8_t address = leaving.state().address;
    retired_nodes_[address] = leaving.leave_bus();
    const std::string syspath = device_paths_[id];
    guard.unlock();
    lock_.changed.notify_all();
    // Removing a device sends no uevent by itself; the host's hotplug monitor needs one.
    umockdev_testbed_uevent(testbed_, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, syspath.c_str());
}

// Tries each of the 126 addresses 2 to 127 at most once, wrapping from 127 to 2. For example, with
// last_address_ at 5 it tries 6, and if a plugged device holds 6 it tries 7. A retired node blocks
// its address only while it has clients, and the function throws when every address is taken.
uint8_t UsbTestbed::allocate_address() {
    // Like the kernel, hand out addresses in turn, so a device that comes back gets a new one.
    for (unsigned tries = kFirstDeviceAddress; tries <= kLastDeviceAddress; ++tries) {
        // With the initial value 1, the first address handed out is 2.
        last_address_ = last_address_ >= kLastDeviceAddress ? kFirstDeviceAddress : static_cast<uint8_t>(last_address_ + 1);
        const bool in_use = std::any_of(devices_.begin(), devices_.end(), [this](const auto& device) {
            return device->state().plugged && device->state().address == last_address_;
        }) || std::any_of(hid_devices_.begin(), hid_devices_.end(), [this](const auto& hid) {
            return hid->state().plugged && hid->state().address == last_address_;
        });
        auto retired = retired_nodes_.find(last_address_);
        const bool still_open = retired != retired_nodes_.end() && retired->second->has_clients();
        if (!in_use && !still_open) return last_address_;
    }
    throw std::runtime_error("no free USB address on the emulated bus");
}

// Bounds-checked lookup that throws std::out_of_range; callers hold the state lock.
EmulatedDevice& UsbTestbed::device(DeviceId id) {
    if (id >= devices_.size()) throw std::out_of_range("no such emulated device");
    return *devices_[id];
}

const EmulatedDevice& UsbTestbed::device(DeviceId id) const {
    if (id >= devices_.size()) throw std::out_of_range("no such emulated device");
    return *devices_[id];
}

// Holds the lock except while waiting or carrying out bus changes. Each pass serves every model at
// the same `now` and takes the earliest of model deadlines, pending returns and HID leave
// deadlines as the wake time. With none, it waits until notified.
void UsbTestbed::service_loop() {
    std::unique_lock guard(lock_.mutex);
    while (!stopping_) {
        const TimePoint now = std::chrono::steady_clock::now();
        std::optional<TimePoint> wake;
        bool bus_change_due = false;
        for (auto& emulated : devices_) {
            emulated->serve(now);
            if (std::optional<TimePoint> deadline = emulated->next_deadline()) wake = std::min(wake.value_or(*deadline), *deadline);
        }
        for (const PendingReturn& entry : pending_returns_) {
            if (entry.due <= now) bus_change_due = true;
            wake = std::min(wake.value_or(entry.due), entry.due);
        }
        for (auto& emulated : devices_) bus_change_due = bus_change_due || emulated->bus_request_due();
        for (auto& hid : hid_devices_) {
            bus_change_due = bus_change_due || hid->leave_due(now);
            if (std::optional<TimePoint> deadline = hid->leave_deadline()) wake = std::min(wake.value_or(*deadline), *deadline);
        }
        if (bus_change_due) {
            guard.unlock();
            try {
                // Each call does one change and drops the lock, so the loop repeats until none is
                // due.
                while (carry_out_bus_change()) {
                }
            } catch (const std::exception& error) {
                // A device that cannot come back stays off the bus; the host sees it gone.
                std::fprintf(stderr, "usb-emulation: %s\n", error.what());
            }
            guard.lock();
            // Rescans instead of waiting, since the changes just made may have moved deadlines.
            continue;
        }
        if (wake) lock_.changed.wait_until(guard, *wake);
        else lock_.changed.wait(guard);
    }
}

// Order of precedence: model requests by lowest id, then HID departures, then due returns in the
// order they were scheduled. Exactly one change is made per call. The stopping_ check keeps any
// change from starting once the destructor has begun.
bool UsbTestbed::carry_out_bus_change() {
    std::lock_guard bus(bus_mutex_);
    std::unique_lock guard(lock_.mutex);
    if (stopping_) return false;
    const TimePoint now = std::chrono::steady_clock::now();
    for (DeviceId id = 0; id < devices_.size(); ++id) {
        std::optional<BusRequest> request = devices_[id]->take_due_bus_request();
        if (!request) continue;
        guard.unlock();
        leave_bus(id);
        if (request->kind == BusRequest::Kind::Reenumerate) {
            guard.lock();
            // A Reenumerate request becomes a pending return at now + off_bus; an Unplug leaves
            // the device off the bus.
            pending_returns_.push_back({id, now + request->off_bus, std::move(request->new_serial_text)});
        }
        return true;
    }
    for (HidDeviceId hid = 0; hid < hid_devices_.size(); ++hid) {
        if (!hid_devices_[hid]->leave_due(now)) continue;
        guard.unlock();
        hid_leave_bus(hid);
        return true;
    }
    for (auto entry = pending_returns_.begin(); entry != pending_returns_.end(); ++entry) {
        if (entry->due > now) continue;
        const DeviceId id = entry->device;
        // The serial is applied and the id copied before the erase, which invalidates the
        // iterator; that is also why the function returns right after.
        if (entry->serial_text) devices_[id]->set_serial_text(*entry->serial_text);
        pending_returns_.erase(entry);
        guard.unlock();
        enter_bus(id);
        return true;
    }
    return false;
}

}  // namespace usb_emulation
