// Multicast endpoints on the loopback interface of a network of the test's own: receivers hold
// their port, senders reach them, and each kind refuses the other's operation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ConditionWait.h"
#include "PrivateNetwork.h"
#include "UdpResponder.h"
#include "qMulticast.h"
#include "qHandles.h"

using namespace test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The tests use PORT as a busy port, PORT + 1 as a free one and PORT + 100 for the observer
// socket.
constexpr uint16_t PORT = 9850;

// The result keeps the network byte order that inet_pton writes into s_addr, which is the form
// qMulticast_Create is given here.
uint32_t address(const char* text) {
    in_addr value{};
    inet_pton(AF_INET, text, &value);
    return value.s_addr;
}

const uint32_t GROUP = address("224.0.0.7");
const uint32_t LOOPBACK = address("127.0.0.1");

using Endpoint = qMulticastHandle;

// SetUp moves the test into a network of its own. When that fails, the problem text is non-empty
// and the test is skipped rather than run with traffic able to leave the host.
class Multicast : public ::testing::Test {
protected:
    void SetUp() override {
        std::string problem = enter_private_network();
        if (!problem.empty()) GTEST_SKIP() << "no private network (" << problem << "): nothing may go out";
    }
};

}  // namespace

// A last argument of 0 makes a receiver and 1 makes a sender. A second receiver on the same port
// is refused whether it names the loopback interface or interface 0, while PORT + 1 is still
// accepted.
TEST_F(Multicast, ASecondReceiverOnAPortInUseIsNotCreated) {
    Endpoint first(qMulticast_Create(LOOPBACK, GROUP, PORT, 0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Endpoint(qMulticast_Create(LOOPBACK, GROUP, PORT, 0)), nullptr);
    EXPECT_EQ(Endpoint(qMulticast_Create(0, GROUP, PORT, 0)), nullptr);
    EXPECT_NE(Endpoint(qMulticast_Create(LOOPBACK, GROUP, PORT + 1, 0)), nullptr) << "another port is free";
    first.reset();
    EXPECT_NE(Endpoint(qMulticast_Create(LOOPBACK, GROUP, PORT, 0)), nullptr) << "free again once the first is gone";
}

// The receiver checks the payload arrives whole. The observer checks where the datagram came from:
// observed_sender uses interface 0 and targets PORT + 100, and the source address the observer
// records must be 127.0.0.1.
TEST_F(Multicast, ASenderWithInterfaceZeroReachesReceiversThroughTheLoopback) {
    Endpoint receiver(qMulticast_Create(0, GROUP, PORT, 0));
    // A plain socket on the group's port as well: it sees where the datagram came from.
    UdpResponder observer(PORT + 100, "224.0.0.7", {"127.0.0.1"}, [](const UdpDatagram&) {
        return std::vector<UdpDatagram>{};
    });
    Endpoint sender(qMulticast_Create(0, GROUP, PORT, 1));
    Endpoint observed_sender(qMulticast_Create(0, GROUP, PORT + 100, 1));
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(observed_sender, nullptr);

    const std::string message = "\xBA\xDC\xCD\xAB";
    // On success Send and Receive return the number of bytes moved.
    EXPECT_EQ(qMulticast_Send(sender.get(), message.data(), message.size()), 4);
    char buffer[64] = {};
    ASSERT_EQ(qMulticast_Receive(receiver.get(), buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), message);

    EXPECT_EQ(qMulticast_Send(observed_sender.get(), "x", 1), 1);
    // becomes_true polls until a datagram shows up. The size check that follows then rules out a
    // duplicate.
    ASSERT_TRUE(becomes_true([&] { return !observer.requests().empty(); }));
    ASSERT_EQ(observer.requests().size(), 1u);
    EXPECT_EQ(observer.requests()[0].address, "127.0.0.1");
}

// These are the return codes this test pins down: -3 for the wrong kind of endpoint, -2 for a null
// endpoint, -1 for a receive that times out, and 0 for a successful destroy.
TEST_F(Multicast, EachKindRefusesTheOthersOperationAndNothingIsNone) {
    Endpoint receiver(qMulticast_Create(0, GROUP, PORT, 0));
    Endpoint sender(qMulticast_Create(0, GROUP, PORT, 1));
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    char buffer[8];
    EXPECT_EQ(qMulticast_Send(receiver.get(), "x", 1), -3);
    EXPECT_EQ(qMulticast_Receive(sender.get(), buffer, sizeof buffer), -3);
    EXPECT_EQ(qMulticast_Send(nullptr, "x", 1), -2);
    EXPECT_EQ(qMulticast_Receive(nullptr, buffer, sizeof buffer), -2);

    auto started = Clock::now();
    // The timing bounds show that a receive with nothing to read blocks for about a second, at
    // least 900 ms and under 3 s, and then returns -1.
    EXPECT_EQ(qMulticast_Receive(receiver.get(), buffer, sizeof buffer), -1) << "the refused send sent nothing";
    auto waited = Clock::now() - started;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 3s);

    // release takes the pointer out of the handle, so the handle does not destroy it a second time
    // once the test calls Destroy directly.
    qMulticast* destroyed = receiver.release();
    EXPECT_EQ(qMulticast_Destroy(&destroyed), 0);
    EXPECT_EQ(destroyed, nullptr);
    EXPECT_EQ(qMulticast_Destroy(&destroyed), -2);
    EXPECT_EQ(qMulticast_Destroy(nullptr), -2);
}
