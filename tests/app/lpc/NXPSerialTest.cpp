// NXPSerialClass against the simulated LPC17xx boot loader on a pseudo-terminal, through the real
// serial stream, plus the pure helpers of the class.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "Log.h"
#include "LogCapture.h"
#include "LpcIspSimulator.h"
#include "NXPSerial.h"

using test_support::LogCapture;
using test_support::LpcIspSimulator;

namespace {

// One programmed chunk, which is also the largest copy length CopyLength accepts.
constexpr uint32_t kChunk = 4096;

// This is a linear congruential generator with the common 1103515245/12345 constants, taking bits
// 16 to 23 of each state. Different seeds give different images, so a chunk landing in the wrong
// place shows up.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(seed >> 16);
    }
    return bytes;
}

// Returns the elapsed wall time in seconds as a double, for the timing bounds.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A connected and synchronised client on a fresh simulator.
struct Session {
    // Connects at 115200 and synchronises. EXPECT rather than ASSERT is used because a constructor
    // cannot return early.
    explicit Session(const std::vector<std::string>& arguments = {}) : simulator(arguments) {
        EXPECT_EQ(client->Connect(simulator.pty_path(), 115200), qErrNone);
        EXPECT_EQ(client->Sync(), qErrNone);
    }
    // The recovery's steps up to the first chunk.
    void unlock_and_erase(bool echo) {
        // Unlock, prepare and erase cover sectors 0 to 29. SectorFromAddress maps 0x7FFFF to 29,
        // so this is every sector. The echo mode is set last, just before programming.
        ASSERT_EQ(client->Unlock(), qErrNone);
        ASSERT_EQ(client->Prepare(0, 29), qErrNone);
        ASSERT_EQ(client->Erase(0, 29), qErrNone);
        ASSERT_EQ(client->SetEcho(echo), qErrNone);
    }
    // Stages the data in RAM at WRITE_ADDRESS, prepares the sectors covering the first through
    // last target byte, then copies the rounded-up length. For 300 bytes that length is 512, so
    // staging bytes beyond the data also reach the flash.
    qErr program_chunk(uint32_t address, const std::vector<uint8_t>& data) {
        uint32_t count = static_cast<uint32_t>(data.size());
        qErr result = client->Write(NXPSerialClass::WRITE_ADDRESS, count, data.data());
        if (result != qErrNone) return result;
        result = client->Prepare(NXPSerialClass::SectorFromAddress(address),
                                 NXPSerialClass::SectorFromAddress(address + count - 1));
        if (result != qErrNone) return result;
        return client->CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(count));
    }
    // A new object on the same port, as the recovery opens it again after the fingerprint: the
    // loader is still synchronised and still echoes.
    void reopen() {
        // Replacing the object gives a new stream on the same port. No Sync is sent, because the
        // loader is still synchronised from before.
        client = std::make_unique<NXPSerialClass>();
        ASSERT_EQ(client->Connect(simulator.pty_path(), 115200), qErrNone);
    }
    // The simulator is declared first, so it is started before the client member is made and
    // connects to it.
    LpcIspSimulator simulator;
    std::unique_ptr<NXPSerialClass> client = std::make_unique<NXPSerialClass>();
};

}  // namespace

TEST(NXPSerialHelpers, RatesWaitsCopyLengthsAndSectors) {
    struct WaitCase {
        uint32_t bytes, rate, expected;
    };
    // 14 bytes take 2 ms at 115200 and 16 ms at 9600. A rate of 0 still yields 1 ms.
    for (const WaitCase& c : {WaitCase{14, 115200, 2}, WaitCase{14, 9600, 16}, WaitCase{4, 0, 1}}) {
        EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(c.bytes, c.rate), c.expected) << c.bytes << " at " << c.rate;
    }
    struct Pair {
        uint32_t in, out;
    };
    for (const Pair& c :
         {Pair{1, 256}, Pair{256, 256}, Pair{300, 512}, Pair{1000, 1024}, Pair{1025, 4096}, Pair{4096, 4096}}) {
        EXPECT_EQ(NXPSerialClass::CopyLength(c.in), c.out) << c.in;
    }
    {
        LogCapture log(DEBUG_NXPSerial);
        // A length over 4096 comes back unchanged with a log line. CopyToFlash refuses it later.
        EXPECT_EQ(NXPSerialClass::CopyLength(4097), 4097u);
        EXPECT_TRUE(log.contains("Copy length is too large. 4097 > 4096.\n"));
    }
    // Sectors are 4 KB up to 0xFFFF (0x0FFFF is 15) and 32 KB from 0x10000 (0x17FFF is still 16,
    // and 0x7FFFF is 29). Any address from 0x80000 up gives 30.
    for (const Pair& c : {Pair{0, 0}, Pair{0x0FFFF, 15}, Pair{0x10000, 16}, Pair{0x17FFF, 16}, Pair{0x7FFFF, 29},
                          Pair{0x80000, 30}, Pair{0xFFFFFFFF, 30}}) {
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.in), static_cast<int>(c.out)) << std::hex << c.in;
    }
    // GetErrorText takes the raw answer line with its CR LF. Codes outside the table, including
    // negative ones, give "Unknown error".
    EXPECT_STREQ(NXPSerialClass::GetErrorText("19\r\n"), "CODE_READ_PROTECTION_ENABLED");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("0\r\n"), "CMD_SUCCESS");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("25\r\n"), "Unknown error");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("-1\r\n"), "Unknown error");
}

TEST(NXPSerialHelpers, UuencodingRoundTripsAndRefusesShortLines) {
    const uint8_t zeros[3] = {0, 0, 0};
    // The length character is '#', which is 32 + 3. Zero bytes come out as grave accents rather
    // than blanks.
    EXPECT_EQ(NXPSerialClass::uuencode(zeros, 3), "#````");
    // The counts cover one and two leftover bytes, one full group, and the 45-byte maximum of a
    // line ('M').
    for (size_t count : {1u, 2u, 3u, 44u, 45u}) {
        std::vector<uint8_t> data = pattern(count, static_cast<uint32_t>(count));
        std::string line = NXPSerialClass::uuencode(data.data(), count);
        EXPECT_EQ(line.size(), 1 + (count + 2) / 3 * 4);
        EXPECT_EQ(line.find(' '), std::string::npos) << "blanks are sent as grave accents";
        std::vector<uint8_t> decoded(count);
        EXPECT_EQ(NXPSerialClass::uudecode(line.c_str(), decoded.data(), decoded.size()), count);
        EXPECT_EQ(decoded, data);
    }
    uint8_t small[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // '&' announces 6 bytes, but the space holds 3. The announced count is returned and the buffer
    // is left untouched.
    EXPECT_EQ(NXPSerialClass::uudecode("&````````", small, 3), 6u) << "a line larger than the space writes nothing";
    EXPECT_EQ(small[0], 0xAA);
    LogCapture log(DEBUG_NXPSerial);
    uint8_t out[45];
    // An 'M' line announcing 45 bytes but carrying a single group of characters is reported as an
    // overrun.
    NXPSerialClass::uudecode("M````", out, sizeof out);
    EXPECT_TRUE(log.contains("Error buffer overrun\n"));
}

TEST(NXPSerialConnect, ChoosesTheFirstListedRateNotBelowTheRequest) {
    LpcIspSimulator simulator;
    struct Case {
        uint32_t requested, rate, index;
    };
    for (const Case& c :
         {Case{100000, 115200, 6}, Case{300, 2400, 0}, Case{460800, 9600, 2}, Case{230400, 230400, 7}}) {
        LogCapture log(DEBUG_NXPSerial);
        NXPSerialClass client;
        ASSERT_EQ(client.Connect(simulator.pty_path(), c.requested), qErrNone);
        EXPECT_EQ(client.baud_rate, c.rate);
        EXPECT_TRUE(log.contains("Creating serial connection: [" + simulator.pty_path() +
                                 "] stream baud:" + std::to_string(c.index) + "(" + std::to_string(c.rate) + ")\n"));
    }
    LogCapture log(DEBUG_NXPSerial);
    NXPSerialClass client;
    // On a missing port, Connect reports qErrNotFound and leaves no stream behind.
    EXPECT_EQ(client.Connect("/dev/no-such-port", 115200), qErrNotFound);
    EXPECT_TRUE(log.contains("Error Creating Serial [/dev/no-such-port] ==> "));
    EXPECT_EQ(client.stream, nullptr);
}

// The loader keeps the rate it synchronised at: a port opened again at another rate reaches no
// one until "B" has moved the loader to that rate.
TEST(NXPSerialConnect, TheLoaderKeepsTheRateItSynchronisedAt) {
    // Wire time makes the simulated line run at the rate it was synchronised at, so a mismatched
    // rate actually garbles the bytes.
    LpcIspSimulator simulator({"--wire-time"});
    {
        NXPSerialClass fingerprint;
        ASSERT_EQ(fingerprint.Connect(simulator.pty_path(), 115200), qErrNone);
        ASSERT_EQ(fingerprint.Sync(), qErrNone);
        ASSERT_EQ(fingerprint.GetDeviceID(), qErrNone);
    }
    {
        NXPSerialClass other_rate;
        ASSERT_EQ(other_rate.Connect(simulator.pty_path(), 57600), qErrNone);
        // Opened at 57600 while the loader still runs at 115200, Unlock gets no answer it can
        // read.
        EXPECT_EQ(other_rate.Unlock(), qErrNotReady);
    }
    {
        NXPSerialClass same_rate;
        ASSERT_EQ(same_rate.Connect(simulator.pty_path(), 115200), qErrNone);
        EXPECT_EQ(same_rate.Unlock(), qErrNone);
        // The loader accepts the "B" command at the old rate and moves to 57600 afterwards.
        EXPECT_EQ(same_rate.SetBaudRate(57600), qErrNone);
    }
    NXPSerialClass moved;
    ASSERT_EQ(moved.Connect(simulator.pty_path(), 57600), qErrNone);
    // A fresh object at the new rate is understood without a Sync.
    EXPECT_EQ(moved.Prepare(0, 0), qErrNone);
}

TEST(NXPSerialIdentity, FingerprintPartNumberAndBootCodeVersion) {
    Session session(
        {"--part-id", "0x26113F37", "--boot-version", "5.2", "--serial-number", "1,4294967295,305419896,42"});
    LogCapture log(DEBUG_NXPSerial);
    ASSERT_EQ(session.client->GetDeviceID(), qErrNone);
    EXPECT_EQ(session.client->serialNumber[0], 1u);
    EXPECT_EQ(session.client->serialNumber[1], 0xFFFFFFFFu);
    EXPECT_EQ(session.client->serialNumber[2], 0x12345678u);
    EXPECT_EQ(session.client->serialNumber[3], 42u);
    int64_t part = 0;
    ASSERT_EQ(session.client->GetPartNumber(part), qErrNone);
    EXPECT_EQ(part, 0x26113F37);
    uint8_t major = 0, minor = 0;
    ASSERT_EQ(session.client->GetBootLoaderVersion(major, minor), qErrNone);
    EXPECT_EQ(major, 5);
    EXPECT_EQ(minor, 2);
    // The part id is logged in decimal: 0x26113F37 is 638664503.
    EXPECT_TRUE(log.contains("Device responded with part number: 638664503\n"));
    EXPECT_TRUE(log.contains("Device responded with version: 5.2\n"));
}

// A loader behind a USB-serial adapter whose latency holds every answer for tens of milliseconds,
// or a loaded host, answers after the computed wait has passed: the answer is still taken.
TEST(NXPSerialIdentity, LateAnswersAreStillTaken) {
    // A 60 ms delay on every answer exceeds the computed wait, which is about 2 ms for short
    // answers at 115200.
    Session session({"--answer-latency-ms", "60", "--serial-number", "1,2,3,4"});
    ASSERT_EQ(session.client->GetDeviceID(), qErrNone);
    EXPECT_EQ(session.client->serialNumber[3], 4u);
}

// The recovery's sequence: fingerprint, then a second object on the same port programs the chip,
// with the echo off as the recovery runs it and with it on.
TEST(NXPSerialProgramming, ChunksLandByteExactInFlashAndReadBack) {
    for (bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        Session session;
        ASSERT_EQ(session.client->GetDeviceID(), qErrNone);
        // Programming goes through a second object opened after the fingerprint, as the recovery
        // does.
        session.reopen();
        session.unlock_and_erase(echo);
        // The seed differs per echo mode, so the second pass cannot pass on flash left by the
        // first.
        std::vector<uint8_t> image = pattern(3 * kChunk, echo ? 7 : 9);
        ASSERT_EQ(session.program_chunk(0x0000, {image.begin(), image.begin() + kChunk}), qErrNone);
        ASSERT_EQ(session.program_chunk(0x10000, {image.begin() + kChunk, image.begin() + 2 * kChunk}), qErrNone);
        // Chunks go to sector 0, sector 16 and 0x20000. The last is 300 bytes taken from the start
        // of the image.
        ASSERT_EQ(session.program_chunk(0x20000, {image.begin(), image.begin() + 300}),
                  qErrNone);  // a short last chunk

        std::vector<uint8_t> back(kChunk);
        ASSERT_EQ(session.client->Read(0x10000, kChunk, back.data()), qErrNone);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), image.begin() + kChunk));
        // The staging RAM still holds the last chunk written to it, so its first 300 bytes read
        // back as that chunk.
        ASSERT_EQ(session.client->Read(NXPSerialClass::WRITE_ADDRESS, 300, back.data()), qErrNone);
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + 300, image.begin()));
        ASSERT_EQ(session.client->SetEcho(true), qErrNone);
        ASSERT_EQ(session.client->ExecuteFrom(0), qErrNone);

        // The simulator is stopped before its flash image is inspected.
        ASSERT_TRUE(session.simulator.stop());
        const std::vector<uint8_t>& flash = session.simulator.flash();
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + kChunk, flash.begin()));
        EXPECT_TRUE(std::equal(image.begin() + kChunk, image.begin() + 2 * kChunk, flash.begin() + 0x10000));
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + 300, flash.begin() + 0x20000));
        // Staging bytes 300 to 511 are left over from the second chunk's write, and the 512-byte
        // copy carries them into flash.
        EXPECT_EQ(flash[0x20000 + 300], image[kChunk + 300]) << "the copy takes 512 bytes of the staging buffer";
        // Past the 512 copied bytes the flash stays at its erased 0xFF.
        EXPECT_EQ(flash[0x20000 + 512], 0xFF);
        // started() confirms the ExecuteFrom(0) above reached the loader.
        EXPECT_TRUE(session.simulator.started());
    }
}

TEST(NXPSerialProgramming, WriteSendsNinetyTwoLinesAndFiveChecksumsFor4096Bytes) {
    // With --trace the simulator writes each line it receives to its error output, prefixed "> ".
    Session session({"--trace"});
    session.unlock_and_erase(false);
    LogCapture log(DEBUG_NXPSerial | DEBUG_NXPSerial_E);
    std::vector<uint8_t> data = pattern(kChunk, 3);
    ASSERT_EQ(session.client->Write(NXPSerialClass::WRITE_ADDRESS, kChunk, data.data()), qErrNone);
    EXPECT_TRUE(log.contains("Write() valid transfer of 4096 of 4096 (100%) bytes\n"));
    // After the first 20 lines, 20 × 45 = 900 bytes have been confirmed.
    EXPECT_TRUE(log.contains("Write() valid transfer of 900 of 4096 (22%) bytes\n"));
    ASSERT_TRUE(session.simulator.stop());
    std::string trace = session.simulator.error_output();
    // 268439552 is 0x10001000, the staging address in decimal, followed by the byte count.
    size_t start = trace.find("> W 268439552 4096");
    ASSERT_NE(start, std::string::npos);
    std::vector<std::string> sent;
    for (size_t at = trace.find('\n', start) + 1; at < trace.size();) {
        size_t end = trace.find('\n', at);
        std::string line = trace.substr(at, end - at);
        if (line.rfind("> ", 0) == 0) sent.push_back(line.substr(2, line.size() - 4));  // without "> " and "\r"
        at = end + 1;
    }
    // 4096 bytes make 91 full 45-byte lines plus a 1-byte line, so 92 data lines. A checksum
    // follows every 20 lines and the end, making 5 checksums and 97 lines in all.
    ASSERT_EQ(sent.size(), 97u);
    size_t data_lines = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        bool checksum = i == 20 || i == 41 || i == 62 || i == 83 || i == 96;
        EXPECT_EQ(sent[i][0] == 'M', !checksum && i != 95) << i << ": " << sent[i];
        if (!checksum) ++data_lines;
    }
    EXPECT_EQ(data_lines, 92u);
    // The last data line carries only byte 4095.
    EXPECT_EQ(sent[95], NXPSerialClass::uuencode(data.data() + 4095, 1));
    // The final checksum sums the bytes of the last 12 lines, from 80 × 45 = 3600 to the end.
    EXPECT_EQ(sent[96], std::to_string(std::accumulate(data.begin() + 3600, data.end(), 0u)));
}

TEST(NXPSerialProgramming, ArgumentsRefusedBeforeAnythingIsSent) {
    LpcIspSimulator simulator;
    NXPSerialClass client;
    ASSERT_EQ(client.Connect(simulator.pty_path(), 115200), qErrNone);
    uint8_t data[8] = {};
    // A count of 6 and a count of 0 are both refused, while 4 is accepted elsewhere in this file.
    EXPECT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), qErrParam);
    EXPECT_EQ(client.Write(NXPSerialClass::WRITE_ADDRESS, 0, data), qErrParam);
    EXPECT_EQ(client.Read(0, 6, data), qErrParam);
    // The unchanged 4097 from CopyLength is refused here.
    EXPECT_EQ(client.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(4097)), qErrParam);
    // A flash address of 0x80 is refused with a 256-byte length.
    EXPECT_EQ(client.CopyToFlash(0x80, NXPSerialClass::WRITE_ADDRESS, 256), qErrParam);
    client.Disconnect();
    ASSERT_TRUE(simulator.stop());
    // Neither Connect nor any refused call put a single byte on the line.
    EXPECT_EQ(simulator.bytes_from_host(), 0u);
}

TEST(NXPSerialProgramming, ResendIsRetriedTwiceWithinOneCall) {
    std::vector<uint8_t> data = pattern(kChunk, 5);
    {
        Session session({"--resend", "2"});
        session.unlock_and_erase(false);
        // A single requested resend is absorbed within the Write call, and the flash still
        // matches.
        ASSERT_EQ(session.program_chunk(0, data), qErrNone);
        ASSERT_TRUE(session.simulator.stop());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), session.simulator.flash().begin()));
    }
    {
        Session session({"--resend", "1,2,3"});
        session.unlock_and_erase(false);
        LogCapture log(DEBUG_NXPSerial);
        // Three requests exceed the retries, and Write ends with qErrTimeout.
        EXPECT_EQ(session.client->Write(NXPSerialClass::WRITE_ADDRESS, kChunk, data.data()), qErrTimeout);
        EXPECT_TRUE(log.contains("Write() exceeded retries\n"));
    }
    {
        Session session({"--bad-read-checksum", "1"});
        std::vector<uint8_t> back(1024);
        // One bad read checksum is retried. The never-programmed flash reads back as all 0xFF.
        ASSERT_EQ(session.client->Read(0, 1024, back.data()), qErrNone);
        EXPECT_EQ(back, std::vector<uint8_t>(1024, 0xFF));
    }
    {
        Session session({"--bad-read-checksum", "2,3,4"});
        std::vector<uint8_t> back(2048);
        // Three bad checksums exhaust the read's retries.
        EXPECT_EQ(session.client->Read(0, 2048, back.data()), qErrTimeout);
    }
}

// A non-zero code fails the command and is named in the log, whatever the echo; with the echo
// on, COMPARE_ERROR (10) must not pass for success because it ends in '0'.
TEST(NXPSerialReturnCodes, NonZeroCodesFailAndAreNamed) {
    struct Case {
        const char* fault;
        bool echo;
        const char* name;
    };
    for (const Case& c :
         {Case{"P=19", false, "CODE_READ_PROTECTION_ENABLED"}, Case{"P=19", true, "CODE_READ_PROTECTION_ENABLED"},
          Case{"P=10", true, "COMPARE_ERROR"}, Case{"P=9", false, "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"}}) {
        SCOPED_TRACE(std::string(c.fault) + (c.echo ? " echo on" : " echo off"));
        Session session({"--fail", c.fault});
        // The echo mode is set before the fault matters, so each case parses its answer in the
        // chosen mode.
        ASSERT_EQ(session.client->SetEcho(c.echo), qErrNone);
        LogCapture log(DEBUG_NXPSerial);
        // "P=19" makes the simulator refuse every Prepare with that code. Any refusal is reported
        // as qErrParam.
        EXPECT_EQ(session.client->Prepare(0, 29), qErrParam);
        EXPECT_TRUE(log.contains(std::string("Error response ==>[") + c.name + "]\n")) << log.text();
        // The second Prepare must again read its own refusal, not a leftover from the first.
        EXPECT_EQ(session.client->Prepare(0, 29), qErrParam) << "the loader stays in step after a refusal";
    }
    // Write and echo commands are refused with the given codes. The baud command gets no injected
    // fault, so 1234 is refused by the loader itself and 57600 is accepted.
    Session session({"--fail", "W=13", "--fail", "A=12"});
    LogCapture log(DEBUG_NXPSerial);
    uint8_t data[4] = {};
    ASSERT_EQ(session.client->Unlock(), qErrNone);
    EXPECT_EQ(session.client->Write(NXPSerialClass::WRITE_ADDRESS, 4, data), qErrParam);
    EXPECT_TRUE(log.contains("Write() Error response ==>[ADDR_ERROR]\n"));
    EXPECT_EQ(session.client->SetEcho(false), qErrParam);
    EXPECT_TRUE(session.client->echo) << "a refused echo change keeps the flag";
    EXPECT_EQ(session.client->SetBaudRate(1234), qErrParam);
    EXPECT_TRUE(log.contains("Error response ==>[INVALID_BAUD_RATE]\n"));
    EXPECT_EQ(session.client->SetBaudRate(57600), qErrNone);

    // A refused device serial number read is no fingerprint.
    Session refused({"--fail", "N=19"});
    EXPECT_EQ(refused.client->GetDeviceID(), qErrParam);
}

TEST(NXPSerialSilence, SilentLoaderEndsWithinTheStatedWaits) {
    {
        LpcIspSimulator simulator({"--silent"});
        NXPSerialClass client;
        ASSERT_EQ(client.Connect(simulator.pty_path(), 115200), qErrNone);
        LogCapture log(DEBUG_NXPSerial);
        auto start = std::chrono::steady_clock::now();
        // A silent loader never answers the opening sync, and Sync ends within a second.
        EXPECT_EQ(client.Sync(), qErrNotReady);
        EXPECT_LT(seconds_since(start), 1.0);
        EXPECT_TRUE(log.contains("Did not receive correct response to opening sync command: [qErrNotReady]"))
            << log.text();
    }
    {
        // The loader goes silent only once the serial number command arrives, after a successful
        // sync.
        Session session({"--silent-at", "N"});
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(session.client->GetDeviceID(), qErrNotReady);
        EXPECT_LT(seconds_since(start), 1.0);
    }
    {
        // A loader that never finishes an erase: the wait covers the part's worst case and then ends.
        Session session({"--silent-at", "E"});
        ASSERT_EQ(session.client->Unlock(), qErrNone);
        ASSERT_EQ(session.client->Prepare(0, 29), qErrNone);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(session.client->Erase(0, 29), qErrNotReady);
        double waited = seconds_since(start);
        // The wait outlasts the 3 s erase, then ends well before 15 s.
        EXPECT_GT(waited, 3.15);
        EXPECT_LT(waited, 15.0);
    }
}

// Wire time at 115200 baud and the flash's own timing: the full-chip erase takes 3 s and the
// flash commands still succeed.
TEST(NXPSerialTiming, FlashCommandsWaitForTheFlash) {
    Session session({"--wire-time", "--flash-timing"});
    std::vector<uint8_t> data = pattern(kChunk, 11);
    auto start = std::chrono::steady_clock::now();
    session.unlock_and_erase(false);
    // The full erase alone takes 3 s with flash timing on.
    EXPECT_GT(seconds_since(start), 2.9);
    // 0x78000 is the start of sector 29, the last one, reached after the slow erase.
    ASSERT_EQ(session.program_chunk(0x78000, data), qErrNone);
    ASSERT_TRUE(session.simulator.stop());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), session.simulator.flash().begin() + 0x78000));
}
