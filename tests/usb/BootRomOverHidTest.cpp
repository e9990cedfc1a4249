// The i.MX boot-ROM loader over USB HID: hidapi finds the simulated ROM's hidraw device on the
// emulated bus, and what the loader writes lands in the ROM's memory byte for byte.
#include <gtest/gtest.h>

#include <numeric>

#include "BootRomHidDevice.h"
#include "EmulatedUsbBus.h"
#include "HID_SDPLoader.h"
#include "SDPLoader.h"

using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return bytes;
}

class BootRomOverHid : public test_support::EmulatedUsbBus {
protected:
    std::shared_ptr<usb_emulation::BootRomHidDevice> plug_boot_rom(imx_boot_rom::BootRomSettings settings = {}) {
        auto rom = std::make_shared<usb_emulation::BootRomHidDevice>(settings);
        hid = bus.plug_hid(rom, usb_emulation::BootRomHidDevice::usb_identity());
        return rom;
    }
    SDPLoader& open_loader() {
        EXPECT_TRUE(loader.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID)));
        EXPECT_EQ(loader.init(), SDPLoader::SUCCESS);
        return loader;
    }

    usb_emulation::HidDeviceId hid = 0;
    SDPLoader loader;
};

}  // namespace

TEST_F(BootRomOverHid, LoaderLandsByteExactAndTheJumpTakesTheRomOffTheBus) {
    auto rom = plug_boot_rom();
    SDPLoader& sdp = open_loader();
    const std::vector<uint8_t> image = pattern(2500);
    ASSERT_EQ(sdp.writeLoader(image, 0x20000000), SDPLoader::SUCCESS);
    EXPECT_EQ(rom->rom().memory().read(0x20000000, image.size()), image);

    sdp.startLoader(0x20000000);
    ASSERT_TRUE(rom->rom().jump());
    EXPECT_EQ(rom->rom().jump()->address, 0x20000000u);
    EXPECT_TRUE(bus.wait_for_hid(hid, [](const usb_emulation::HidState& state) { return !state.plugged; }, 2s));
}
