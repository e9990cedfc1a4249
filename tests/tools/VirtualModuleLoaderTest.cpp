// The virtual module's loader as a host drives it with the upgrade command, byte for byte: the
// sub-commands and their answers, the UEI byte-array data path, what ends up in the flash dump,
// each fault switch, and the restarts after LOAD and REBOOT over TCP and the pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "BytePattern.h"
#include "ByteText.h"
#include "ConditionWait.h"
#include "FlashDump.h"
#include "HostPeer.h"
#include "TestPaths.h"
#include "VirtualModuleProcess.h"

using namespace std::chrono_literals;
using test_support::byte_pattern;
using test_support::Bytes;
using test_support::bytes_of;
using test_support::Exchange;
using test_support::HostPeer;
using test_support::text_of;
using test_support::VirtualModuleProcess;

namespace {

constexpr uint8_t kAddress = 0x06;
// Port 0 leaves the choice of port to the module, and tests connect with tcp_port(). The address
// and serial given here reappear in kSerialReply.
const std::vector<std::string> kModule = {"--tcp", "127.0.0.1:0", "--address", "6", "--serial", "40F5849A",
                                          "--heartbeat-ms", "0", "--trace"};
// Packets are address, length, data: here address 06, three data bytes. The reply's last four
// bytes are the serial number from kModule.
const std::string kSerialRequest = "06 03 03 49 20";
const std::string kSerialReply = "06 07 03 09 00 40 F5 84 9A";

// The common switches come first and the test's own switches follow them.
std::vector<std::string> module_with(std::vector<std::string> extra) {
    extra.insert(extra.begin(), kModule.begin(), kModule.end());
    return extra;
}

// One packet to or from the module as text: address, length, data.
std::string packet(const Bytes& data, uint8_t address = kAddress) {
    // The length byte is the data size cast to 8 bits, so data longer than 255 bytes would not
    // fit.
    Bytes bytes = {address, static_cast<uint8_t>(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return text_of(bytes);
}

Bytes operator+(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Most significant byte first, keeping only the low width bytes: big_endian(0x1000, 2) gives 10 00
// and big_endian(0x20001000, 4) gives 20 00 10 00.
Bytes big_endian(uint32_t value, size_t width) {
    Bytes bytes;
    for (size_t i = width; i > 0; --i) bytes.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
    return bytes;
}


// A 32-bit sum that wraps, matching the four sum bytes in the SUM reply.
uint32_t sum_of(const Bytes& bytes) { return std::accumulate(bytes.begin(), bytes.end(), uint32_t{0}); }

enum class DataPath { Packets, UeiByteArray };

// 26 data bytes plus the two sub-command bytes make a length byte of 0x1C, as in the "DATA of 26
// bytes" step.
constexpr size_t kDataPacketBytes = 26;
// 24 data bytes plus three header bytes and one sequence byte make 28 bytes, the same as a full
// data packet.
constexpr size_t kByteArrayPacketBytes = 24;

// The bytes of one piece as a host sends them, with the module's answers.
std::vector<Exchange> piece_exchanges(const Bytes& piece, DataPath path) {
    std::vector<Exchange> steps;
    // A 232-byte piece becomes nine packets of 24 and one of 16 on the byte-array path, or eight
    // of 26 and one of 24 as data packets.
    size_t chunk = path == DataPath::Packets ? kDataPacketBytes : kByteArrayPacketBytes;
    for (size_t offset = 0, sequence = 0; offset < piece.size(); offset += chunk, ++sequence) {
        Bytes bytes(piece.begin() + static_cast<long>(offset), piece.begin() + static_cast<long>(std::min(piece.size(), offset + chunk)));
        bool last = offset + chunk >= piece.size();
        if (path == DataPath::Packets) {
            steps.push_back({"DATA", packet(Bytes{0x5F, 0x01} + bytes), packet({0x5F, 0x01, static_cast<uint8_t>(bytes.size())})});
        } else {
            // The high bit marks "more to follow" and is clear only on the last packet. The
            // sequence is not masked to 7 bits, which holds for a piece of at most 256 bytes.
            uint8_t sequence_byte = static_cast<uint8_t>(sequence | (last ? 0x00 : 0x80));
            // Only the last byte-array packet is answered (5F CA 00); the ones before it expect no
            // answer at all.
            steps.push_back({"byte array of option 10", packet(Bytes{0x5F, 0x8A, 0x20} + bytes + Bytes{sequence_byte}),
                             last ? packet({0x5F, 0xCA, 0x00}) : ""});
        }
    }
    return steps;
}

// One image block written as a host writes it: PREPARE, then for each piece of the block size its
// bytes, SUM and WRITE with the piece's length.
std::vector<Exchange> block_exchanges(uint32_t address, const Bytes& block, size_t block_size, DataPath path) {
    // PREPARE sends option 00 and a 4-byte address. The reply is status 00 and the block size in
    // two bytes, for example 01 00 for 256.
    std::vector<Exchange> steps = {
        {"PREPARE", packet(Bytes{0x5F, 0x03, 0x00} + big_endian(address, 4)), packet(Bytes{0x5F, 0x07, 0x00} + big_endian(uint32_t(block_size), 2))},
    };
    // 1000 bytes at a block size of 256 give pieces of 256, 256, 256 and 232. Each piece gets its
    // own SUM and WRITE.
    for (size_t offset = 0; offset < block.size(); offset += block_size) {
        Bytes piece(block.begin() + static_cast<long>(offset), block.begin() + static_cast<long>(std::min(block.size(), offset + block_size)));
        for (Exchange& step : piece_exchanges(piece, path)) steps.push_back(step);
        // The module's SUM must equal the 32-bit sum of this piece alone, since each SUM starts
        // afresh.
        steps.push_back({"SUM", "06 02 5F 04", packet(Bytes{0x5F, 0x07, 0x00} + big_endian(sum_of(piece), 4))});
        steps.push_back({"WRITE", packet(Bytes{0x5F, 0x05} + big_endian(uint32_t(piece.size()), 2)), "06 03 5F 07 00"});
    }
    return steps;
}

std::vector<Exchange> joined(std::vector<std::vector<Exchange>> parts) {
    std::vector<Exchange> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Connects once the module listens again, or gives up after the wait.
std::optional<HostPeer> connect_when_back(uint16_t port, std::chrono::milliseconds wait) {
    // Tries to connect every 20 ms until the wait runs out. connect_tcp throws runtime_error while
    // nobody listens, and that is read as "not yet".
    return test_support::value_within(
        [&]() -> std::optional<HostPeer> {
            try {
                return HostPeer::connect_tcp(port);
            } catch (const std::runtime_error&) {
                return std::nullopt;
            }
        },
        wait, 20ms);
}

bool connection_refused(uint16_t port) {
    // Any runtime_error from connect_tcp counts as refused; a successful connection is closed
    // again at once.
    try {
        HostPeer::connect_tcp(port);
        return false;
    } catch (const std::runtime_error&) {
        return true;
    }
}

}  // namespace

TEST(VirtualModuleLoader, SubCommandsAnswerAsTheHostExpectsAndTheDumpHoldsWhatWasReceivedAndWritten) {
    test_support::TemporaryDirectory scratch;
    std::string dump = scratch.file("flash.txt");
    // The load base is only what INIT reports. Flash addresses come from PREPARE, so the dump
    // holds its runs at 0x1000.
    VirtualModuleProcess module(module_with({"--load-base", "0x20000000", "--block-size", "256", "--dump-flash", dump}));
    HostPeer host = HostPeer::connect_tcp(module.tcp_port());
    const std::string a5 = text_of(Bytes(26, 0xA5));
    // The first SUM is 26 × 0xA5 = 0x10C2, plus 0x11 + 0x22 + 0x33 = 0x66, giving 0x1128. A WRITE
    // of 4 when 3 bytes are pending gets status 0E and writes nothing.
    expect_exchanges(host, {
        {"INIT answers the load base", "06 02 5F 00", "06 06 5F 00 20 00 00 00"},
        {"DATA before PREPARE takes nothing", "06 05 5F 01 01 02 03", "06 03 5F 01 00"},
        {"PREPARE: option and address; status and block size", "06 07 5F 03 20 00 00 10 00", "06 05 5F 07 00 01 00"},
        {"DATA of 26 bytes", "06 1C 5F 01 " + a5, "06 03 5F 01 1A"},
        {"DATA of 3 bytes", "06 05 5F 01 11 22 33", "06 03 5F 01 03"},
        {"DATA of none", "06 02 5F 01", "06 03 5F 01 00"},
        {"SUM of the 29 bytes", "06 02 5F 04", "06 07 5F 07 00 00 00 11 28"},
        {"SUM starts afresh", "06 02 5F 04", "06 07 5F 07 00 00 00 00 00"},
        {"WRITE the 29 bytes", "06 04 5F 05 00 1D", "06 03 5F 07 00"},
        {"the next piece follows on", "06 05 5F 01 44 55 66", "06 03 5F 01 03"},
        {"WRITE of another length: nothing written", "06 04 5F 05 00 04", "06 03 5F 07 0E"},
        {"WRITE cut short", "06 03 5F 05 00", "06 03 5F 07 1B"},
        {"LOAD", "06 02 5F 02", "06 02 5F 02"},
        {"a sub-command it does not know", "06 02 5F 09", ""},
        {"a status request is the module's to send", "06 02 5F 07", ""},
        {"PREPARE cut short", "06 04 5F 03 00 00", "06 05 5F 07 1B 01 00"},
        {"SUM with no PREPARE in force", "06 02 5F 04", "06 07 5F 07 07 00 00 00 00"},
        {"WRITE with no PREPARE in force", "06 04 5F 05 00 00", "06 03 5F 07 07"},
        {"the module still answers the rest", kSerialRequest, kSerialReply},
    });
    ASSERT_EQ(module.stop(), 0);

    auto modules = test_support::read_flash_dump(dump);
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].address, 0x06);
    EXPECT_EQ(modules[0].serial_number, 0x40F5849Au);
    // Flash holds only what WRITE stored: 29 bytes. The three bytes after it reached the loader
    // but were never written.
    Bytes written = Bytes(26, 0xA5) + Bytes{0x11, 0x22, 0x33};
    EXPECT_EQ(modules[0].flash, (test_support::MemoryRuns{{0x1000, written}}));
    EXPECT_EQ(modules[0].loader, (test_support::MemoryRuns{{0x1000, written + Bytes{0x44, 0x55, 0x66}}}))
        << "LOAD starts everything received since INIT";
}

class VirtualModuleLoaderBlocks : public ::testing::TestWithParam<DataPath> {};

// Every parameterised block test runs once with plain DATA packets and once with the byte array of
// option 10. The lambda gives each run a readable name.
INSTANTIATE_TEST_SUITE_P(DataPaths, VirtualModuleLoaderBlocks, ::testing::Values(DataPath::Packets, DataPath::UeiByteArray),
                         [](const ::testing::TestParamInfo<DataPath>& info) {
                             return info.param == DataPath::Packets ? "DataPackets" : "UeiByteArray";
                         });

TEST_P(VirtualModuleLoaderBlocks, FlashHoldsEveryBlockWrittenPieceByPiece) {
    test_support::TemporaryDirectory scratch;
    std::string dump = scratch.file("flash.txt");
    // A block size of 256 sets the block-size bytes 01 00 in every PREPARE reply that
    // block_exchanges expects.
    VirtualModuleProcess module(module_with({"--block-size", "256", "--protocol-features", "0x80000001", "--dump-flash", dump}));
    HostPeer host = HostPeer::connect_tcp(module.tcp_port());
    const Bytes first = byte_pattern(1000, 0x10);  // pieces of 256, 256, 256 and 232
    const Bytes second = byte_pattern(300, 0x80);
    const Bytes rewritten = byte_pattern(256, 0x33);  // a retried block lands over the first try
    expect_exchanges(host, joined({
        {{"the set of option 10 is there", "06 06 49 01 5F 0A 00 80", "06 06 49 01 5F 0A 00 00"},
         {"a get of option 10 is not", "06 06 49 01 5F 0A 00 40", "06 06 49 01 5F 0A 00 07"},
         {"protocol features: pooled packets", "06 03 03 6D 20", "06 07 03 2D 00 80 00 00 01"},
         {"INIT", "06 02 5F 00", "06 06 5F 00 00 01 00 00"}},
        block_exchanges(0x00008000, first, 256, GetParam()),
        block_exchanges(0x00020000, byte_pattern(256, 0x99), 256, GetParam()),
        block_exchanges(0x00020000, rewritten + second, 256, GetParam()),
    }));
    ASSERT_EQ(module.stop(), 0);

    auto modules = test_support::read_flash_dump(dump);
    ASSERT_EQ(modules.size(), 1u);
    // The two tries at 0x20000 leave one run holding only the second try, next to the run at
    // 0x8000.
    EXPECT_EQ(modules[0].flash, (test_support::MemoryRuns{{0x8000, first}, {0x20000, rewritten + second}}));
    EXPECT_TRUE(modules[0].loader.empty()) << "no LOAD, no loader";
}

TEST(VirtualModuleLoader, ByteArrayOfOption10IsRefusedOutsideAPreparedTransfer) {
    VirtualModuleProcess module(module_with({}));
    HostPeer host = HostPeer::connect_tcp(module.tcp_port());
    // Byte-array packets and a get of option 10 are answered with status 07 while no PREPARE is in
    // force; index 1 (0x21 instead of 0x20) gets 1C.
    expect_exchanges(host, {
        {"no PREPARE yet", "06 06 5F 8A 20 01 02 00", "06 04 5F CA 80 07"},
        {"a get of it", "06 03 5F 4A 20", "06 04 5F 0A 80 07"},
        {"index 1", "06 06 5F 8A 21 01 02 00", "06 04 5F CA 81 1C"},
    });
}

struct FaultCase {
    const char* name;
    std::vector<std::string> switches;
    std::vector<Exchange> steps;
    // Decides what the test checks after the steps: that the same connection still answers, that a
    // reconnect works, or that the port stays refused.
    enum { StaysOpen, Closes, ClosesForGood } then;
};

// gtest uses this overload when printing a failing parameter, so only the case's name is shown.
void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

const std::string kInit = "06 02 5F 00";
const std::string kInitReply = "06 06 5F 00 00 01 00 00";
// PREPARE of address 0x1000. Its reply carries block size 04 00 because the fault test passes
// --block-size 1024.
const std::string kPrepare = "06 07 5F 03 00 00 00 10 00";
const std::string kPrepareReply = "06 05 5F 07 00 04 00";
// Three data bytes whose sum is 0x66, so a correct SUM after one kData ends in 00 66.
const std::string kData = "06 05 5F 01 11 22 33";
const std::string kDataReply = "06 03 5F 01 03";
const std::string kSum = "06 02 5F 04";

// A step with an empty reply expects no answer at all.
const FaultCase kFaultCases[] = {
    {"DropAtTheSecondDataPacket", {"--drop-at-data-packet", "2"},
     {{"INIT", kInit, kInitReply}, {"PREPARE", kPrepare, kPrepareReply}, {"first data packet", kData, kDataReply},
      {"second: the link ends, unanswered", kData, ""}},
     FaultCase::Closes},
    {"DropCountsByteArrayPackets", {"--drop-at-data-packet", "2"},
     {{"PREPARE", kPrepare, kPrepareReply}, {"first packet of a run", "06 06 5F 8A 20 01 02 80", ""},
      {"second packet: the link ends", "06 06 5F 8A 20 03 04 01", ""}},
     FaultCase::Closes},
    {"WrongSumOnce", {"--wrong-sum", "once"},
     {{"PREPARE", kPrepare, kPrepareReply}, {"DATA", kData, kDataReply}, {"SUM one too high", kSum, "06 07 5F 07 00 00 00 00 67"},
      {"DATA again", kData, kDataReply}, {"SUM right from then on", kSum, "06 07 5F 07 00 00 00 00 66"}},
     FaultCase::StaysOpen},
    {"WrongSumAlways", {"--wrong-sum", "always"},
     {{"PREPARE", kPrepare, kPrepareReply}, {"DATA", kData, kDataReply}, {"SUM one too high", kSum, "06 07 5F 07 00 00 00 00 67"},
      {"DATA again", kData, kDataReply}, {"SUM still wrong", kSum, "06 07 5F 07 00 00 00 00 67"}},
     FaultCase::StaysOpen},
    {"ShortAcknowledgementOnce", {"--short-ack-once"},
     {{"PREPARE", kPrepare, kPrepareReply}, {"DATA acknowledged short", kData, "06 03 5F 01 02"},
      {"the same packet again", kData, kDataReply}, {"the sum counts it once: nothing of the first was kept", kSum, "06 07 5F 07 00 00 00 00 66"},
      {"WRITE of the 3 bytes", "06 04 5F 05 00 03", "06 03 5F 07 00"}},
     FaultCase::StaysOpen},
    {"PrepareErrorStatus", {"--prepare-status", "5"},
     {{"PREPARE refused with the status", kPrepare, "06 05 5F 07 05 04 00"}, {"so DATA takes nothing", kData, "06 03 5F 01 00"}},
     FaultCase::StaysOpen},
    {"BlockSizeZero", {"--block-size", "0"}, {{"PREPARE accepted with block size 0", kPrepare, "06 05 5F 07 00 00 00"}},
     FaultCase::StaysOpen},
    {"NeverBackAfterReboot", {"--never-back-after", "reboot"}, {{"REBOOT is not answered", "06 02 5F 06", ""}},
     FaultCase::ClosesForGood},
    {"NeverBackAfterLoad", {"--restart-on-load", "--never-back-after", "load"}, {{"LOAD is answered", "06 02 5F 02", "06 02 5F 02"}},
     FaultCase::ClosesForGood},
    {"DropAtLoad", {"--restart-on-load", "--drop-at-load"},
     {{"INIT", kInit, kInitReply}, {"LOAD: the link ends, unanswered, and nothing restarts", "06 02 5F 02", ""}},
     FaultCase::Closes},
    {"IgnoreReboot", {"--ignore-reboot"}, {{"REBOOT is not answered", "06 02 5F 06", ""}}, FaultCase::StaysOpen},
};

class VirtualModuleLoaderFault : public ::testing::TestWithParam<FaultCase> {};

INSTANTIATE_TEST_SUITE_P(Switches, VirtualModuleLoaderFault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST_P(VirtualModuleLoaderFault, MisbehavesAsAskedAndOtherwiseAsUsual) {
    const FaultCase& fault = GetParam();
    // The case's own switches come after this one; BlockSizeZero passes its own --block-size.
    std::vector<std::string> switches = {"--block-size", "1024"};  // a switch may set it otherwise
    switches.insert(switches.end(), fault.switches.begin(), fault.switches.end());
    VirtualModuleProcess module(module_with(switches));
    HostPeer host = HostPeer::connect_tcp(module.tcp_port());
    expect_exchanges(host, fault.steps);
    switch (fault.then) {
    case FaultCase::StaysOpen:
        expect_exchanges(host, {{"still answering", kSerialRequest, kSerialReply}});
        break;
    // A reconnect is expected to work. An empty DATA answered with count 0, followed by the serial
    // reply, shows the fault does not recur on the new connection.
    case FaultCase::Closes: {
        EXPECT_TRUE(host.closed_within(1000ms));
        HostPeer again = HostPeer::connect_tcp(module.tcp_port());
        expect_exchanges(again, {{"a new connection: the fault was once", "06 02 5F 01", "06 03 5F 01 00"},
                                 {"and the module answers", kSerialRequest, kSerialReply}});
        break;
    }
    case FaultCase::ClosesForGood:
        EXPECT_TRUE(host.closed_within(1000ms));
        // The module's error output must show that its listener closed before the port is checked
        // for refusal.
        ASSERT_TRUE(module.error_output_shows("listener closed while the module is away"));
        EXPECT_TRUE(connection_refused(module.tcp_port())) << "the module never comes back";
        break;
    }
}

// A dropped link may end with a reset and keep the module from taking a new one for a while; its
// loader keeps the session, and the dropped LOAD was not acted on (a second one is).
TEST(VirtualModuleLoader, DropAtLoadResetsTheConnectionAndTheModuleListensAgainLater) {
    // The dropped LOAD ends the link with a reset, and the module then stays away for 400 ms.
    VirtualModuleProcess module(module_with({"--drop-at-load", "--close-on-drop", "reset", "--away-after-drop-ms", "400"}));
    HostPeer host = HostPeer::connect_tcp(module.tcp_port());
    expect_exchanges(host, {{"PREPARE", kPrepare, kPrepareReply}});
    host.send("06 02 5F 02");
    const auto dropped = std::chrono::steady_clock::now();
    EXPECT_EQ(host.ending_within(1000ms), HostPeer::Ending::Reset);
    EXPECT_TRUE(connection_refused(module.tcp_port())) << "away after the drop: nobody listens";
    std::optional<HostPeer> again = connect_when_back(module.tcp_port(), 3000ms);
    ASSERT_TRUE(again.has_value());
    // 350 ms rather than 400 leaves room for timing slack between the module's clock and this
    // test's.
    EXPECT_GE(std::chrono::steady_clock::now() - dropped, 350ms);
    // DATA counted as 03 shows the PREPARE from the first connection is still in force. An
    // answered LOAD shows the dropped one did not restart anything.
    expect_exchanges(*again, {{"the session is still there", kData, kDataReply},
                              {"the second LOAD is answered", "06 02 5F 02", "06 02 5F 02"}});
}

// A module that freezes answers nothing for the freeze's length, then everything it owes in order.
TEST(VirtualModuleLoader, FreezeHoldsEveryAnswerBackThenSendsThemInOrder) {
    // Freezes for 600 ms at the second data packet.
    VirtualModuleProcess module(module_with({"--freeze-at-data-packet", "2", "--freeze-ms", "600"}));
    HostPeer host = HostPeer::connect_tcp(module.tcp_port());
    expect_exchanges(host, {{"PREPARE", kPrepare, kPrepareReply}, {"first data packet", kData, kDataReply}});
    host.send(kData);
    const auto frozen = std::chrono::steady_clock::now();
    // Nothing arrives within 300 ms of the second DATA while the module is frozen.
    EXPECT_EQ(text_of(host.read(1, 300ms)), "") << "frozen: no answer";
    host.send(kSum);
    host.send(kSerialRequest);
    // 5 + 9 + 9 bytes: the DATA reply, the SUM reply and the serial reply, in the order they were
    // asked for. 0xCC is 2 × 0x66, so both DATA packets were counted.
    EXPECT_EQ(text_of(host.read(5 + 9 + 9, 2000ms)), kDataReply + " 06 07 5F 07 00 00 00 00 CC " + kSerialReply);
    EXPECT_GE(std::chrono::steady_clock::now() - frozen, 550ms);
    expect_exchanges(host, {{"and on as usual: the freeze was once", kData, kDataReply}});
}

TEST(VirtualModuleRestart, LoadAndRebootRestartTheModuleAwayForItsRestartTimeUnderTheSerialNumberOfWhatRuns) {
    // LOAD restarts the module, which comes back after 400 ms answering with the loader's serial.
    // A REBOOT after that brings back the firmware's serial.
    VirtualModuleProcess module(module_with({"--restart-on-load", "--loader-serial", "EBEBEBFF", "--restart-ms", "400"}));
    HostPeer host = HostPeer::connect_tcp(module.tcp_port());
    host.send("06 02 5F 02");
    EXPECT_EQ(text_of(host.read(4)), "06 02 5F 02") << "LOAD is answered before the restart";
    auto restarted = std::chrono::steady_clock::now();
    EXPECT_TRUE(host.closed_within(1000ms));
    EXPECT_TRUE(connection_refused(module.tcp_port())) << "away: nobody listens";

    std::optional<HostPeer> loader = connect_when_back(module.tcp_port(), 3000ms);
    ASSERT_TRUE(loader.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - restarted, 350ms);
    expect_exchanges(*loader, {{"the new loader's serial number", kSerialRequest, "06 07 03 09 00 EB EB EB FF"}});

    // REBOOT gets no answer within 300 ms, and then the connection closes.
    loader->send("06 02 5F 06");
    EXPECT_EQ(text_of(loader->read(1, 300ms)), "") << "REBOOT is not answered";
    EXPECT_TRUE(loader->closed_within(1000ms));
    std::optional<HostPeer> firmware = connect_when_back(module.tcp_port(), 3000ms);
    ASSERT_TRUE(firmware.has_value());
    expect_exchanges(*firmware, {{"the firmware's serial number again", kSerialRequest, kSerialReply}});
}

TEST(VirtualModuleRestart, ARestartEndsTheConnectionCleanlyOrWithAResetAsAsked) {
    const struct {
        const char* mode;
        HostPeer::Ending ending;
    } cases[] = {{"clean", HostPeer::Ending::Closed}, {"reset", HostPeer::Ending::Reset}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The mode given to --close-on-restart sets how the connection ends: "clean" is an orderly
        // close, "reset" is a reset.
        VirtualModuleProcess module(module_with({"--restart-on-load", "--close-on-restart", c.mode}));
        HostPeer host = HostPeer::connect_tcp(module.tcp_port());
        host.send("06 02 5F 02");
        EXPECT_EQ(text_of(host.read(4)), "06 02 5F 02") << "LOAD is answered before the restart";
        EXPECT_EQ(host.ending_within(1000ms), c.ending);
    }
}

// A byte array of option 10 is one run however long: its sequence numbers wrap from 127 to 0
// and the run goes on; a sequence 0 that does not continue the open run starts the array again.
TEST(VirtualModuleLoader, ByteArrayRunsGoOnAcrossTheSequenceWrap) {
    VirtualModuleProcess module(module_with({"--block-size", "4096"}));
    HostPeer host = HostPeer::connect_tcp(module.tcp_port());
    // Sends the first `packets_sent` packets of the array's run.
    auto run = [&](const Bytes& data, size_t packets_sent) {
        // Rounds up, so 3120 bytes give exactly 130 packets.
        const size_t packets = (data.size() + 23) / 24;
        size_t sent = 0;
        for (size_t number = 0; number < packets_sent; ++number) {
            size_t chunk = std::min<size_t>(24, data.size() - sent);
            bool more = number + 1 < packets;
            Bytes payload = Bytes{0x5F, 0x8A, 0x20} + Bytes(data.begin() + static_cast<long>(sent),
                                                           data.begin() + static_cast<long>(sent + chunk));
            // The sequence number keeps only its low 7 bits, so packet 128 carries 0 and packet
            // 129 carries 1. The high bit is set on every packet but the last of the whole array,
            // so a run cut off after 10 packets never ends.
            payload.push_back(static_cast<uint8_t>((number & 0x7F) | (more ? 0x80 : 0)));
            host.send(packet(payload));
            sent += chunk;
        }
    };
    const Bytes data = byte_pattern(130 * 24, 3);
    uint32_t sum = 0;
    for (uint8_t byte : data) sum += byte;
    // Prepared, then a run given up after 10 packets, then the whole array of 130 packets.
    expect_exchanges(host, {{"PREPARE", packet({0x5F, 0x03, 0x00, 0x00, 0x02, 0x00, 0x00}), packet({0x5F, 0x07, 0x00, 0x10, 0x00})}});
    run(data, 10);
    // The second run's sequence 0 does not continue the run left open by the first, so it starts
    // the array again. The 128th packet's sequence 0 does continue the open run.
    run(data, 130);
    // An empty request means nothing is sent and one answer is read. The single acknowledgement
    // and a SUM over exactly the 3120 bytes show the first 10 packets were dropped and the wrap
    // did not split the run.
    expect_exchanges(host, {{"the run is acknowledged once", "", packet({0x5F, 0xCA, 0x00})},
                            {"SUM covers all 130 packets", packet({0x5F, 0x04}),
                             packet(Bytes{0x5F, 0x07, 0x00} + big_endian(sum, 4))}});
}

TEST(VirtualModuleRestart, OverThePseudoTerminalTheLinkStartsOverOnceTheModuleIsBack) {
    VirtualModuleProcess module({"--pty", "--address", "6", "--serial", "40F5849A", "--heartbeat-ms", "0", "--trace",
                                 "--restart-on-load", "--loader-serial", "EBEBEBFF", "--restart-ms", "300"});
    HostPeer host = HostPeer::open_serial(module.pty_path());
    // While the module is away after LOAD, the bytes sent get no answer.
    expect_exchanges(host, {{"LOAD", "06 02 5F 02", "06 02 5F 02"}, {"away: nothing is answered", "AD 00 " + kSerialRequest, ""}});
    // Waits until the module's error output reports the restart before the next bytes are sent.
    ASSERT_TRUE(module.error_output_shows("pty -- module restarted"));
    expect_exchanges(host, {
        {"back: the serial line carries a new link", "AD 00", "06 00"},
        {"answering as the loader", kSerialRequest, "06 07 03 09 00 EB EB EB FF"},
    });
}
