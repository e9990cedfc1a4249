// The virtual module as a router, byte for byte: its I2C bus acknowledges the addresses where a
// routed module sits and no others, and packets addressed to a routed module are answered by that
// module, from its own address, over the router's link.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ByteText.h"
#include "ConditionWait.h"
#include "FlashDump.h"
#include "HostPeer.h"
#include "TestPaths.h"
#include "VirtualModuleProcess.h"

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::HostPeer;
using test_support::text_of;
using test_support::VirtualModuleProcess;

namespace {

const std::string kRoutedName = "Behind, bench 2";  // a comma: the name runs to the end of the argument

// The router's I2C bus write to the routed module at 0x20, and the acknowledgement it gets once
// that module is on the bus (status 0x86, nobody acknowledged, while it is away).
const std::string kProbeModule20 = "06 07 08 00 20 02 03 00 00";
const std::string kModule20Acknowledges = "06 05 08 00 20 00 00";

// True once the routed module at 0x20 is back on the router's bus after a restart.
bool module_20_back(HostPeer& host) {
    // Each probe reads exactly 7 bytes. The acknowledgement and the 0x86 refusal sent while the
    // module is away are both 7 bytes, so every reply is read whole and the next probe starts on a
    // packet boundary. The 2000 ms window is well beyond the module's restart-ms of 300.
    return test_support::becomes_true(
        [&] {
            host.send(kProbeModule20);
            return text_of(host.read(7)) == kModule20Acknowledges;
        },
        2000ms, 20ms);
}

// Port 0 leaves the choice of a free TCP port to the system, and tcp_port() reads it back.
// Heartbeat 0 keeps heartbeat packets from interleaving with the replies the exchanges read. The
// first --routed entry sets every identity field. The second gives only a serial, address 32 (that
// is, 0x20) and the loader and restart settings the restart test drives.
std::vector<std::string> router_arguments(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {
        "--tcp", "127.0.0.1:0", "--address", "6", "--serial", "40F5849A", "--heartbeat-ms", "0", "--trace",
        "--routed", "address=0x10,serial=4E560010,model=13,firmware-version=2.10.3,build=7,name=" + kRoutedName,
        "--routed", "serial=4E560020,address=32,restart-on-load,loader-serial=EBEBEBFF,restart-ms=300,block-size=64",
    };
    // Extra arguments go after both --routed entries, for example the --dump-flash path in the
    // restart test.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// Turns each character of the text into one byte in the spaced hex form text_of produces, so the
// routed name can be spliced into an expected reply.
std::string ascii(const std::string& text) { return text_of(Bytes(text.begin(), text.end())); }

}  // namespace

// Only 0x10 and 0x20 acknowledge, and they come from the two --routed arguments. Status 0x86
// refuses both an empty address and the router's own address 6. The remaining exchanges pin a
// distinct status for a wrong speed, an oversized read, a short packet and a second bus index.
TEST(VirtualModuleRouter, I2CBusAcknowledgesOnlyWhereARoutedModuleSits) {
    VirtualModuleProcess router(router_arguments());
    HostPeer host = HostPeer::connect_tcp(router.tcp_port());
    expect_exchanges(host, {
        {"probe at 0x10, speed 3", "06 07 08 00 10 02 03 00 00", "06 05 08 00 10 00 00"},
        {"probe at 0x20", "06 07 08 00 20 02 03 00 00", "06 05 08 00 20 00 00"},
        {"nobody at 0x12: not acknowledged", "06 07 08 00 12 02 03 00 00", "06 05 08 00 12 00 86"},
        {"nor at the router's own address", "06 07 08 00 06 02 03 00 00", "06 05 08 00 06 00 86"},
        {"read of 4 bytes at 0x10", "06 05 08 00 11 04 03", "06 09 08 00 11 04 00 00 00 00 00"},
        {"read where nobody is", "06 05 08 00 13 04 03", "06 05 08 00 13 00 86"},
        {"speed 4", "06 07 08 00 10 02 04 00 00", "06 05 08 00 10 00 82"},
        {"24 bytes is more than a reply holds", "06 05 08 00 11 18 03", "06 05 08 00 11 00 8E"},
        {"fewer bytes than the length says", "06 06 08 00 10 02 03 00", "06 05 08 00 10 00 9B"},
        {"bus index 1", "06 07 08 01 10 02 03 00 00", "06 05 08 01 10 00 9C"},
        {"pull-up on", "06 04 08 00 01 01", "06 05 08 00 01 00 00"},
        {"route to me", "06 04 03 94 20 01", "06 03 03 D4 00"},
        {"route back", "06 04 03 94 20 00", "06 03 03 D4 00"},
    });
}

// Each reply carries the same first byte as its request: the routed module's address (10 or 20) or
// the router's 06. Sync goes to the router, answered as 06 00. The serial 4E 56 00 10 and model 0D
// (decimal 13) come straight from the first --routed argument. A request for 12 and a heartbeat
// answer sent to a routed module both expect an empty reply.
TEST(VirtualModuleRouter, PacketsForARoutedModuleAreAnsweredFromItsAddressOverTheRoutersLink) {
    VirtualModuleProcess router(router_arguments());
    HostPeer host = HostPeer::connect_tcp(router.tcp_port());
    expect_exchanges(host, {
        {"sync is the router's", "AD 00 AD 00", "06 00 06 00"},
        {"routed serial number", "10 03 03 49 20", "10 07 03 09 00 4E 56 00 10"},
        {"routed model", "10 03 03 48 20", "10 04 03 08 00 0D"},
        {"its own module address", "10 03 03 41 20", "10 04 03 01 00 10"},
        {"its router: the router's address", "10 03 03 42 20", "10 04 03 02 00 06"},
        {"its version, legacy layout", "10 03 03 47 20", "10 07 03 07 00 2A 00 00 03"},
        {"its build", "10 02 49 FF", "10 06 49 FF 00 00 00 07"},
        {"its name", "10 03 03 60 20", "10 13 03 20 00 " + ascii(kRoutedName) + " 00"},
        {"its loader", "10 02 5F 00", "10 06 5F 00 00 01 00 00"},
        {"the other routed module", "20 03 03 49 20", "20 07 03 09 00 4E 56 00 20"},
        {"its defaults", "20 03 03 48 20", "20 04 03 08 00 13"},
        {"an address nobody has", "12 03 03 49 20", ""},
        {"a heartbeat answer for a routed module", "10 02 00 02", ""},
        {"the router itself", "06 03 03 49 20", "06 07 03 09 00 40 F5 84 9A"},
        {"the router is its own router", "06 03 03 42 20", "06 04 03 02 00 06"},
    });
}

// Only module 0x20 has restart-on-load. After LOAD it leaves the bus and stays silent, while the
// router still answers on the same connection. When it returns, it answers with loader-serial
// EBEBEBFF. REBOOT takes it away again, and it then returns with its own serial 4E560020.
TEST(VirtualModuleRouter, RoutedModuleRestartsWithoutEndingTheRoutersLinkAndKeepsItsOwnFlash) {
    test_support::TemporaryDirectory scratch;
    std::string dump = scratch.file("flash.txt");
    VirtualModuleProcess router(router_arguments({"--dump-flash", dump}));
    HostPeer host = HostPeer::connect_tcp(router.tcp_port());
    expect_exchanges(host, {
        {"PREPARE at 0x20", "20 07 5F 03 00 00 00 40 00", "20 05 5F 07 00 00 40"},
        {"DATA", "20 05 5F 01 01 02 03", "20 03 5F 01 03"},
        {"SUM", "20 02 5F 04", "20 07 5F 07 00 00 00 00 06"},
        {"WRITE", "20 04 5F 05 00 03", "20 03 5F 07 00"},
        {"LOAD: it restarts into the new loader", "20 02 5F 02", "20 02 5F 02"},
        {"away: not on the bus", kProbeModule20, "06 05 08 00 20 00 86"},
        {"away: not answering", "20 03 03 49 20", ""},
        {"the router's link goes on", "06 03 03 49 20", "06 07 03 09 00 40 F5 84 9A"},
    });
    ASSERT_TRUE(module_20_back(host)) << "back on the bus";
    expect_exchanges(host, {
        {"answering as the loader", "20 03 03 49 20", "20 07 03 09 00 EB EB EB FF"},
        {"REBOOT", "20 02 5F 06", ""},
        {"away again", kProbeModule20, "06 05 08 00 20 00 86"},
    });
    ASSERT_TRUE(module_20_back(host));
    expect_exchanges(host, {{"the firmware's serial number again", "20 03 03 49 20", "20 07 03 09 00 4E 56 00 20"}});
    // The flash dump is parsed only after stop() reports exit status 0.
    ASSERT_EQ(router.stop(), 0);

    auto modules = test_support::read_flash_dump(dump);
    ASSERT_EQ(modules.size(), 3u) << "the router, then the routed modules in address order";
    EXPECT_EQ(modules[0].address, 0x06);
    EXPECT_EQ(modules[1].address, 0x10);
    EXPECT_EQ(modules[2].serial_number, 0x4E560020u);
    // Only module 0x20 received PREPARE, DATA and WRITE. Its flash therefore holds the three DATA
    // bytes 01 02 03 as a single run, and the other two records stay empty.
    EXPECT_EQ(modules[2].flash, (test_support::MemoryRuns{{0x4000, {0x01, 0x02, 0x03}}}));
    EXPECT_TRUE(modules[0].flash.empty() && modules[1].flash.empty());
}
