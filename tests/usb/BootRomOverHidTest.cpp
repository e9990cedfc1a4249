// The i.MX boot-ROM loader over USB HID: hidapi finds the simulated ROM's hidraw device on the
// emulated bus, what the loader writes lands in the ROM's memory byte for byte, and the jump
// hands over to the liveloader, which comes on the bus as module EBEBEBFF.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <thread>

#include "BootRomWithLiveloader.h"
#include "EmulatedUsbBus.h"
#include "HID_SDPLoader.h"
#include "Lumenvane-C.h"
#include "Module.h"
#include "SDPLoader.h"
#include "SystemClass.h"

using namespace std::chrono_literals;
using Tolveric::Lumenvane::Module;
using Tolveric::Lumenvane::qEtherConfig;
using Tolveric::Lumenvane::SystemClass;

namespace {

constexpr uint32_t kLiveloaderSerial = 0xEBEBEBFF;
constexpr uint8_t kUniqueIdentifierOption = 39;

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return bytes;
}

int open_hid_loader(SDPLoader& loader) {
    EXPECT_TRUE(loader.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID)));
    return loader.init();
}

// Reads the chip's id from a module as the recovery does: word 3 - j from sub-index j.
std::array<uint32_t, 4> unique_id_of(Module& module) {
    SystemClass system;
    system.init(&module, 0);
    std::array<uint32_t, 4> words{};
    for (uint8_t j = 0; j < 4; ++j) EXPECT_EQ(system.getUEI32(kUniqueIdentifierOption, j, &words[3 - j]), qErrNone);
    return words;
}

qErr connect_to(Module& module, uint32_t serial_number) {
    qEtherConfig direct;  // as the workflow does: the module itself, no sharing server
    direct.enabled = false;
    direct.fallback = false;
    module.setConfig(direct);
    qErr result = qErrNotFound;
    for (int attempt = 0; attempt < 20 && result != qErrNone; ++attempt) {
        // A fresh libusb context every few tries, as the recovery does, in case the device's
        // arrival was missed.
        if (attempt > 0 && attempt % 3 == 0) Lumenvane_libusb_exit();
        result = module.discoverAndConnect(linkTypeUSB, serial_number);
        if (result != qErrNone) std::this_thread::sleep_for(100ms);
    }
    return result;
}

class BootRomOverHid : public test_support::EmulatedUsbBus {
protected:
    std::shared_ptr<usb_emulation::BootRomHidDevice> plug_boot_rom(imx_boot_rom::BootRomSettings settings = {}) {
        auto rom = std::make_shared<usb_emulation::BootRomHidDevice>(settings);
        hid = bus.plug_hid(rom, usb_emulation::BootRomHidDevice::usb_identity());
        return rom;
    }

    usb_emulation::HidDeviceId hid = 0;
    SDPLoader loader;
};

}  // namespace

TEST_F(BootRomOverHid, LoaderLandsByteExactAndTheJumpTakesTheRomOffTheBus) {
    auto rom = plug_boot_rom();
    ASSERT_EQ(open_hid_loader(loader), SDPLoader::SUCCESS);
    const std::vector<uint8_t> image = pattern(2500);
    ASSERT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::SUCCESS);
    EXPECT_EQ(rom->rom().memory().read(0x20000000, image.size()), image);
    // The status command of the liveness check, the write-file command and three data reports.
    EXPECT_EQ(bus.hid_state(hid).reports_from_host, 5u);

    loader.startLoader(0x20000000);
    ASSERT_TRUE(rom->rom().jump());
    EXPECT_EQ(rom->rom().jump()->address, 0x20000000u);
    EXPECT_TRUE(bus.wait_for_hid(hid, [](const usb_emulation::HidState& state) { return !state.plugged; }, 2s));
}

TEST_F(BootRomOverHid, FingerprintIsTheTwoFuseWordsCfg0Low) {
    imx_boot_rom::BootRomSettings settings;
    settings.cfg0 = 0x0BADF00D;
    settings.cfg1 = 0xC0FFEE42;
    settings.hab_closed = true;
    plug_boot_rom(settings);
    ASSERT_EQ(open_hid_loader(loader), SDPLoader::SUCCESS);
    uint64_t fingerprint = 0;
    ASSERT_EQ(loader.getFingerprint(fingerprint), SDPLoader::SUCCESS);
    EXPECT_EQ(fingerprint, 0xC0FFEE420BADF00Dull);
}

struct RomFault {
    const char* name;
    imx_boot_rom::BootRomFaults faults;
    int code;
};

class BootRomFaultOverHid : public BootRomOverHid, public ::testing::WithParamInterface<RomFault> {};

TEST_P(BootRomFaultOverHid, EndsTheWriteWithItsCodeWithinTheStatedWaits) {
    imx_boot_rom::BootRomSettings settings;
    settings.faults = GetParam().faults;
    plug_boot_rom(settings);
    ASSERT_EQ(open_hid_loader(loader), SDPLoader::SUCCESS);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(loader.writeLoader(pattern(2500), 0x20000000), GetParam().code);
    // Five status attempts of 100 ms at most, or one final wait of 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BootRomFaultOverHid,
    ::testing::Values(RomFault{"Silent", {true, std::nullopt, std::nullopt}, SDPLoader::NO_ANSWER},
                      RomFault{"FinalStatusNotComplete", {false, 0xF0F0F0F0, std::nullopt}, SDPLoader::TRANSFER_INCOMPLETE},
                      RomFault{"TalksDuringDataPhase", {false, std::nullopt, 0}, SDPLoader::DEVICE_TALKED_DURING_DATA}),
    [](const ::testing::TestParamInfo<RomFault>& info) { return std::string(info.param.name); });

TEST_F(BootRomOverHid, TheJumpStartsTheLiveloaderWhichAnswersTheChipIdAndRestartsOnReset) {
    virtual_module::ModuleIdentity identity;
    identity.serial_number = kLiveloaderSerial;
    identity.unique_id = std::array<uint32_t, 4>{0x11111111, 0x22222222, 0x33333333, 0x44444444};
    identity.heartbeat_interval = 200ms;  // a quiet USB module keeps a starting link's reader waiting 1 s
    identity.restart_time = 100ms;
    auto liveloader = std::make_shared<usb_emulation::VirtualModuleDevice>(identity);
    auto rom = std::make_shared<usb_emulation::BootRomHidDevice>();
    const usb_emulation::BootRomOnBus plugged =
        usb_emulation::plug_boot_rom_with_liveloader(bus, rom, liveloader, liveloader->usb_identity(), 300ms);

    {
        ASSERT_EQ(open_hid_loader(loader), SDPLoader::SUCCESS);
        ASSERT_EQ(loader.writeLoader(pattern(64), IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS), SDPLoader::SUCCESS);
        EXPECT_FALSE(bus.state(plugged.liveloader).plugged);
        loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
    }
    ASSERT_TRUE(wait_for_enumeration(plugged.liveloader, 1, 3s));
    EXPECT_FALSE(bus.hid_state(plugged.rom).plugged);

    Module module(0, 0);
    ASSERT_EQ(connect_to(module, kLiveloaderSerial), qErrNone);
    EXPECT_EQ(unique_id_of(module), (std::array<uint32_t, 4>{0x11111111, 0x22222222, 0x33333333, 0x44444444}));

    SystemClass system;
    system.init(&module, 0);
    ASSERT_EQ(system.reset(), qErrNone);
    EXPECT_TRUE(wait_for_enumeration(plugged.liveloader, 2, 3s));
    module.disconnect();
}

// Run by usb-testbed from the launcher's test (tests/tools): the bus is the launcher's, with a
// boot ROM whose fuses are 0x0BADF00D and 0xC0FFEE42 and a liveloader that keeps its default id.
TEST(BootRomUnderLauncher, LoadsJumpsAndFindsTheLiveloader) {
    if (std::getenv("BOOT_ROM_UNDER_LAUNCHER") == nullptr) GTEST_SKIP() << "run by the launcher's test";
    {
        SDPLoader loader;
        ASSERT_EQ(open_hid_loader(loader), SDPLoader::SUCCESS);
        ASSERT_EQ(loader.writeLoader(pattern(3000), 0x20000000), SDPLoader::SUCCESS);
        loader.startLoader(0x20000000);
    }
    Module module(0, 0);
    ASSERT_EQ(connect_to(module, kLiveloaderSerial), qErrNone);
    EXPECT_EQ(unique_id_of(module), (std::array<uint32_t, 4>{0x0BADF00D, 0xC0FFEE42, 0, 0}));
    module.disconnect();
}
