// Links with the default configuration reach a USB module (on the pretend bus) through a link
// sharing server of their own: several Links share the module, the server answers discovery on
// this host, and a module that leaves ends every client's wait. The server answers discovery on
// the loopback multicast group, so every test runs in a network of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "ConditionWait.h"
#include "FakeUsbBus.h"
#include "LinkTestSupport.h"
#include "PrivateNetwork.h"
#include "discover.h"
#include "qHandles.h"

using namespace link_test;
using namespace test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t SERIAL_NUMBER = 0x40F5849A;
constexpr uint8_t optSERIAL_NUMBER = 9;

// The pretend module: address 2, model 19, serial number 40F5849A. It leaves the option-10 get
// of the system entity unanswered.
std::string answer(const std::string& packet) {
    if (packet == bytes("AD 00")) return bytes("02 00");
    if (packet == bytes("02 03 03 48 20")) return bytes("02 04 03 08 00 13");
    if (packet == bytes("02 03 03 49 20")) return bytes("02 07 03 09 00 40 F5 84 9A");
    return "";
}

uint32_t serial_number_of(Link& link) {
    uei reply{};
    if (get_option(link, cmdSYSTEM, optSERIAL_NUMBER, &reply) != qErrNone) return 0;
    return reply.value.intVal;
}

class LinkSharing : public ::testing::Test {
protected:
    void SetUp() override {
        std::string problem = enter_process_private_network();
        if (!problem.empty()) GTEST_SKIP() << "no private network (" << problem << "): nothing may go out";
        FakeUsbDevice device;
        device.serial = "40F5849A";
        device.product = 19;
        attached = &bus.add(device);
        bus.set_responder(answer);
    }

    FakeUsbBus bus;
    FakeUsbDevice* attached = nullptr;
};

}  // namespace

TEST_F(LinkSharing, LinksWithTheDefaultConfigurationShareTheModule) {
    Link owner(usb_spec(SERIAL_NUMBER), "owner");
    ASSERT_EQ(owner.connect(), qErrNone);
    qEtherConfig config;
    ASSERT_EQ(owner.getConfig(&config), qErrNone);
    EXPECT_NE(config.port, 0) << "the server's port is written back";
    EXPECT_EQ(config.networkInterface, loopback_address());

    // A second Link of this process shares the server; one of another process finds it.
    Link second(usb_spec(SERIAL_NUMBER), "second");
    ASSERT_EQ(second.connect(), qErrNone);
    qLinkSpecHandle found(qDiscovery_FindModule(linkTypeQEther, SERIAL_NUMBER, 0));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->model, 19u) << "the server learnt its module's model";
    EXPECT_EQ(found->transport.ip.port, config.port);
    Link visitor(*found, "visitor");
    ASSERT_EQ(visitor.connect(), qErrNone);

    // All three read at once, each getting its own replies.
    auto reads = [](Link& link) {
        int good = 0;
        for (int i = 0; i < 30; ++i) good += serial_number_of(link) == SERIAL_NUMBER;
        return good;
    };
    auto second_reads = std::async(std::launch::async, reads, std::ref(second));
    auto visitor_reads = std::async(std::launch::async, reads, std::ref(visitor));
    EXPECT_EQ(reads(owner), 30);
    EXPECT_EQ(second_reads.get(), 30);
    EXPECT_EQ(visitor_reads.get(), 30);
    EXPECT_EQ(attached->opens, 1) << "one USB link for all of them";

    // The module stays open while any Link that shared it through this process is connected.
    owner.disconnect();
    EXPECT_EQ(serial_number_of(second), SERIAL_NUMBER);
    second.disconnect();
    EXPECT_FALSE(attached->claimed);
    EXPECT_TRUE(becomes_true([&] { return !visitor.isConnected(); })) << "the visitor learns that the server is gone";
}

// The module leaves the bus while one client waits for a reply and another is idle: both learn
// at once that the link is gone, instead of waiting out their time-outs.
TEST_F(LinkSharing, UnpluggedModuleEndsEveryClientsWait) {
    Link waiting(usb_spec(SERIAL_NUMBER), "waiting");
    Link idle(usb_spec(SERIAL_NUMBER), "idle");
    ASSERT_EQ(waiting.connect(), qErrNone);
    ASSERT_EQ(idle.connect(), qErrNone);

    ASSERT_EQ(waiting.sendUEI(message(cmdSYSTEM, qUEI_OPERATION_GET | 10, qUEI_INDEX_REQUEST)), qErrNone);
    auto started = Clock::now();
    auto result = std::async(std::launch::async, [&] {
        uei reply = message(cmdSYSTEM, 10, 0);
        return waiting.receiveUEI(MODULE, cmdSYSTEM, 10, 0, &reply);
    });
    bus.script_in(std::vector<FakeTransfer>(50, FakeTransfer{LIBUSB_ERROR_NO_DEVICE, 0, ""}));
    EXPECT_EQ(result.get(), qErrTimeout);
    EXPECT_LT(Clock::now() - started, 800ms) << "the wait ended before its 1000 ms";
    EXPECT_TRUE(becomes_true([&] { return !idle.isConnected(); }));
    EXPECT_FALSE(waiting.isConnected());
}
