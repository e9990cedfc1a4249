/*
 * Serves one emulated HID device's hidraw node for umockdev. It forwards written reports to the
 * model, hands the model's input reports to reads and answers hidraw's descriptor, info and string
 * ioctls. Every handler takes the testbed's lock, works on the shared HidState, calls
 * update_marker so the pseudo-terminal shows readable exactly while input waits, and answers the
 * client only after releasing the lock. enter_bus must come before any request is served; until
 * then, and after leave_bus, requests fail with ENODEV.
 */
#include "HidrawDevice.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace usb_emulation {

namespace {

// The single byte kept in the terminal's input while reports wait.
constexpr uint8_t kReadableMarker = 0x52;
// A device that asked to leave goes at the latest this long after, collected or not.
constexpr std::chrono::milliseconds kLeaveGrace{200};

bool write_to(UMockdevIoctlData* argument, const void* bytes, size_t count) {
    GObjectRef<UMockdevIoctlData> data =
        GObjectRef<UMockdevIoctlData>::adopt(umockdev_ioctl_data_resolve(argument, 0, count, nullptr));
    // false when the client's pointer argument cannot be resolved for `count` bytes or is shorter;
    // ioctl() turns that into EFAULT.
    if (!data || static_cast<size_t>(data.get()->data_len) < count) return false;
    std::memcpy(data.get()->data, bytes, count);
    return true;
}

}  // namespace

HidrawDevice::HidrawDevice(TestbedLock& lock, std::shared_ptr<HidDeviceModel> model, UsbIdentity identity, unsigned hid_index)
    : lock_(lock), model_(std::move(model)), identity_(std::move(identity)), hid_index_(hid_index),
      handler_(GObjectRef<UMockdevIoctlBase>::adopt(umockdev_ioctl_base_new())) {
    // Each handler gets this object as its user data; the destructor disconnects them before
    // anything is closed.
    g_signal_connect(handler_.get(), "handle-ioctl", G_CALLBACK(on_ioctl), this);
    g_signal_connect(handler_.get(), "handle-read", G_CALLBACK(on_read), this);
    g_signal_connect(handler_.get(), "handle-write", G_CALLBACK(on_write), this);
}

HidrawDevice::~HidrawDevice() {
    g_signal_handlers_disconnect_by_data(handler_.get(), this);
    if (slave_fd_ >= 0) ::close(slave_fd_);
}

void HidrawDevice::enter_bus(uint8_t address, const HidNames& names, int master_fd) {
    names_ = names;
    master_fd_ = master_fd;
    // Raw mode (set through the master, which sets the terminal's modes): the marker byte is
    // readable at once, not at the end of a line.
    termios settings{};
    if (tcgetattr(master_fd_, &settings) == 0) {
        cfmakeraw(&settings);
        tcsetattr(master_fd_, TCSANOW, &settings);
    }
    char slave_name[128];
    if (ptsname_r(master_fd_, slave_name, sizeof slave_name) == 0) {
        // This side is opened only so update_marker can flush the marker; if opening fails,
        // slave_fd_ stays -1 and update_marker only clears its flag.
        slave_fd_ = ::open(slave_name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    state_.plugged = true;
    state_.address = address;
    // Reports that were already waiting before the device entered the bus get their marker now.
    update_marker();
}

void HidrawDevice::leave_bus() {
    state_.plugged = false;
    state_.address = 0;
    leave_requested_at_.reset();
    // The master is umockdev's and stays open; clearing marked_ lets the next enter_bus write a
    // fresh marker.
    master_fd_ = -1;
    if (slave_fd_ >= 0) ::close(slave_fd_);
    slave_fd_ = -1;
    marked_ = false;
}

bool HidrawDevice::leave_due(TimePoint now) const {
    if (!state_.plugged || !leave_requested_at_) return false;
    // Asked to leave at t with reports still waiting, this stays false until t + 200 ms; once the
    // host has read them all, it is true at once.
    return !model_->input_pending() || now >= *leave_requested_at_ + kLeaveGrace;
}

std::optional<TimePoint> HidrawDevice::leave_deadline() const {
    if (!state_.plugged || !leave_requested_at_) return std::nullopt;
    return *leave_requested_at_ + kLeaveGrace;
}

void HidrawDevice::update_marker() {
    if (master_fd_ < 0) return;
    const bool pending = model_->input_pending();
    if (pending && !marked_) {
        // marked_ is set only if the byte was written, so a failed write is tried again on the
        // next call.
        marked_ = ::write(master_fd_, &kReadableMarker, 1) == 1;
    } else if (!pending && marked_) {
        // TCIFLUSH drops the terminal's unread input, which is the marker.
        if (slave_fd_ >= 0) tcflush(slave_fd_, TCIFLUSH);
        marked_ = false;
    }
}

gboolean HidrawDevice::on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device_pointer) {
    auto* device = static_cast<HidrawDevice*>(device_pointer);
    UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
    long result = -1;
    int error = EAGAIN;  // hidapi reads after poll(); with nothing due it takes this as "no report"
    {
        std::lock_guard guard(device->lock_.mutex);
        if (!device->state_.plugged) {
            error = ENODEV;
        } else if (std::optional<std::vector<uint8_t>> report = device->model_->take_input_report(std::chrono::steady_clock::now())) {
            // A report longer than the reader's buffer is cut to fit: 65 bytes read into 64
            // returns 64, and the rest is gone with the taken report.
            const size_t count = std::min(report->size(), static_cast<size_t>(buffer->data_len));
            std::memcpy(buffer->data, report->data(), count);
            result = static_cast<long>(count);
            error = 0;
            ++device->state_.reports_to_host;
        }
        device->update_marker();
        // Within the lock: once it is let go, the testbed may already be taking the device down.
        device->lock_.changed.notify_all();
    }
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

gboolean HidrawDevice::on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device_pointer) {
    auto* device = static_cast<HidrawDevice*>(device_pointer);
    UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
    long result = -1;
    int error = ENODEV;
    {
        std::lock_guard guard(device->lock_.mutex);
        if (device->state_.plugged) {
            const auto now = std::chrono::steady_clock::now();
            // The whole write, id byte first, goes to the model as one report.
            device->model_->receive_report(buffer->data, static_cast<size_t>(buffer->data_len), now);
            ++device->state_.reports_from_host;
            result = static_cast<long>(buffer->data_len);
            error = 0;
            // Only writes ask the model about leaving; an Unplug stamps the time, and leave_due
            // decides when it is carried out.
            if (device->model_->take_bus_request(now).kind == BusRequest::Kind::Unplug) device->leave_requested_at_ = now;
        }
        device->update_marker();
        // Within the lock: once it is let go, the testbed may already be taking the device down.
        device->lock_.changed.notify_all();
    }
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

gboolean HidrawDevice::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device_pointer) {
    auto* device = static_cast<HidrawDevice*>(device_pointer);
    int error = 0;
    long result;
    {
        std::lock_guard guard(device->lock_.mutex);
        result = device->ioctl(umockdev_ioctl_client_get_request(client), umockdev_ioctl_client_get_arg(client), error);
    }
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

long HidrawDevice::ioctl(unsigned long request, UMockdevIoctlData* argument, int& error) {
    if (!state_.plugged) {
        error = ENODEV;
        return -1;
    }
    const std::vector<uint8_t> descriptor = model_->report_descriptor();
    if (request == HIDIOCGRDESCSIZE) {
        const int size = static_cast<int>(descriptor.size());
        if (write_to(argument, &size, sizeof size)) return 0;
    } else if (request == HIDIOCGRDESC) {
        hidraw_report_descriptor reply{};
        // A descriptor longer than the struct's value array is cut to that array's size.
        reply.size = static_cast<uint32_t>(std::min(descriptor.size(), sizeof reply.value));
        std::memcpy(reply.value, descriptor.data(), reply.size);
        if (write_to(argument, &reply, sizeof reply)) return 0;
    } else if (request == HIDIOCGRAWINFO) {
        hidraw_devinfo info{};
        info.bustype = 3;  // BUS_USB
        // The struct's fields are signed 16-bit; the casts keep the bit pattern of ids above
        // 0x7FFF.
        info.vendor = static_cast<int16_t>(identity_.vendor_id);
        info.product = static_cast<int16_t>(identity_.product_id);
        if (write_to(argument, &info, sizeof info)) return 0;
    } else if (_IOC_TYPE(request) == 'H' &&
               (_IOC_NR(request) == _IOC_NR(HIDIOCGRAWNAME(0)) || _IOC_NR(request) == _IOC_NR(HIDIOCGRAWPHYS(0)) ||
                _IOC_NR(request) == _IOC_NR(HIDIOCGRAWUNIQ(0)))) {
        // These requests encode the caller's buffer length, so they are matched by type and number
        // only, and the length comes from _IOC_SIZE.
        std::string text = _IOC_NR(request) == _IOC_NR(HIDIOCGRAWNAME(0)) ? identity_.manufacturer + " " + identity_.product
                           : _IOC_NR(request) == _IOC_NR(HIDIOCGRAWUNIQ(0)) ? identity_.serial_text
                                                                             : std::string("usb-emulated/input0");
        const size_t room = _IOC_SIZE(request);
        if (room == 0) return 0;
        // One byte is kept for the terminating NUL: an 8-byte buffer gets "Simulat" plus NUL and 8
        // is returned. A zero-length buffer gets nothing and 0.
        text.resize(std::min(text.size(), room - 1));
        if (write_to(argument, text.c_str(), text.size() + 1)) return static_cast<long>(text.size() + 1);
    } else {
        error = ENOTTY;
        return -1;
    }
    // Reached only when write_to failed for a known request.
    error = EFAULT;
    return -1;
}

}  // namespace usb_emulation
