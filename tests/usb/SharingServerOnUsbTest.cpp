// One module on the emulated USB bus shared by several programs: this process opens it with the
// default configuration, which starts a link sharing server, and other processes
// (build/sharing-client) reach the module through that server at the same time. The server
// answers discovery on the loopback multicast group, so the tests run in a network of their own,
// which the client processes share.
#include <future>
#include <thread>

#include "EmulatedUsbBus.h"
#include "Link.h"
#include "PrivateNetwork.h"
#include "ProcessRunner.h"
#include "TestPaths.h"
#include "discover.h"
#include "qModuleContract.h"

using namespace std::chrono_literals;
using namespace test_support;
using Tolveric::Lumenvane::Link;
using Tolveric::Lumenvane::qEtherConfig;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t SERIAL_NUMBER = 0x40F5849A;
constexpr uint8_t MODULE_ADDRESS = 2;
constexpr uint8_t optSERIAL_NUMBER = 9;
constexpr uint8_t optUPTIME = 22;

linkSpec usb_spec() {
    linkSpec spec{};
    spec.type = linkTypeUSB;
    spec.serialNumber = SERIAL_NUMBER;
    spec.transport.usb.serialNumber = SERIAL_NUMBER;
    return spec;
}

uei system_get(uint8_t option) {
    uei request{};
    request.module = MODULE_ADDRESS;
    request.command = cmdSYSTEM;
    request.option = qUEI_OPERATION_GET | option;
    request.specifier = qUEI_INDEX_REQUEST;
    request.type = ueiTypeVoid;
    return request;
}

qErr read_option(Link& link, uint8_t option, uei* reply) {
    qErr sent = link.sendUEI(system_get(option));
    if (sent != qErrNone) return sent;
    *reply = system_get(option);
    reply->option = option;
    reply->specifier = 0;
    return link.receiveUEI(MODULE_ADDRESS, cmdSYSTEM, option, 0, reply);
}

class SharingServerOnUsb : public EmulatedUsbBus {
protected:
    void SetUp() override {
        EmulatedUsbBus::SetUp();
        if (HasFatalFailure()) return;
        std::string problem = enter_process_private_network();
        if (!problem.empty()) GTEST_SKIP() << "no private network (" << problem << "): nothing may go out";
        virtual_module::ModuleIdentity identity;
        identity.serial_number = SERIAL_NUMBER;
        identity.model = 19;
        module = plug_virtual_module(identity);
    }

    usb_emulation::DeviceId module{};
};

}  // namespace

// Two other programs read the serial number through this program's server at the same time as
// it does itself, many times each, and every read gets its own reply.
TEST_F(SharingServerOnUsb, TwoClientProcessesShareTheModule) {
    Link owner(usb_spec(), "owner");
    ASSERT_EQ(owner.connect(), qErrNone);
    qEtherConfig config;
    owner.getConfig(&config);
    ASSERT_NE(config.port, 0);

    auto client = [&] {
        return run_process({built_program("sharing-client"), "--port", std::to_string(config.port), "--reads", "100",
                            "--serial", "40F5849A"});
    };
    auto first = std::async(std::launch::async, client);
    auto second = std::async(std::launch::async, client);
    int own_reads = 0;
    for (int i = 0; i < 100; ++i) {
        uei reply{};
        own_reads += read_option(owner, optSERIAL_NUMBER, &reply) == qErrNone && reply.value.intVal == SERIAL_NUMBER;
    }
    for (auto* process : {&first, &second}) {
        ProcessResult result = process->get();
        EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_EQ(result.out, "100 of 100 reads gave 40F5849A\n");
    }
    EXPECT_EQ(own_reads, 100);
}

// The module leaves the bus while a client waits for its reply: that wait ends with an error (at the
// latest at its own limit, however late the loss is heard on a loaded host), every client link,
// waiting or not, stops running, and a wait begun once the loss is known ends at once.
TEST_F(SharingServerOnUsb, UnpluggedModuleEndsEveryClientsWait) {
    Link owner(usb_spec(), "owner");
    ASSERT_EQ(owner.connect(), qErrNone);
    qEtherConfig config;
    owner.getConfig(&config);
    linkSpec server{};
    server.type = linkTypeQEther;
    server.transport.ip.address = config.networkInterface;
    server.transport.ip.port = config.port;
    Link visitor(server, "visitor");
    ASSERT_EQ(visitor.connect(), qErrNone);
    uei reply{};
    ASSERT_EQ(read_option(visitor, optUPTIME, &reply), qErrNone);

    ASSERT_EQ(visitor.sendUEI(system_get(optSERIAL_NUMBER)), qErrNone);
    bus.unplug(module);
    const auto unplugged = Clock::now();
    uei answer = system_get(optUPTIME);
    answer.option = optUPTIME;
    answer.specifier = 0;
    EXPECT_NE(visitor.receiveUEI(MODULE_ADDRESS, cmdSYSTEM, optUPTIME, 0, &answer), qErrNone);
    EXPECT_LT(Clock::now() - unplugged, 1500ms);
    const auto deadline = Clock::now() + 2s;
    while ((owner.isConnected() || visitor.isConnected()) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(owner.isConnected());
    EXPECT_FALSE(visitor.isConnected());

    const auto later = Clock::now();
    EXPECT_NE(visitor.receiveUEI(MODULE_ADDRESS, cmdSYSTEM, optUPTIME, 0, &answer), qErrNone);
    EXPECT_LT(Clock::now() - later, 500ms);
}
