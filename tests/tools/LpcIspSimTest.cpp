// The simulated LPC17xx boot loader: its rules checked on the model directly, and its
// faithfulness proved against the stock lpc21isp client from Debian.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "BootLoader.h"
#include "LpcIspSimulator.h"
#include "ProcessRunner.h"
#include "TestPaths.h"

using namespace lpc_isp;

namespace {

// lpc21isp is looked for at this fixed path; the proof test below skips itself when the file is
// missing or not executable.
constexpr const char* kLpc21isp = "/usr/bin/lpc21isp";

// Drives the model a line at a time and returns what it answered to each line.
class Dialogue {
public:
    // The model's clock is this object's now_, fixed at construction and moved only by a test, so
    // a held answer shows up as a release time later than now_ rather than as a real wait.
    explicit Dialogue(const Faults& faults = {}, bool flash_timing = false) : loader_({}, faults, flash_timing) {}

    // Every character of the text is fed with the same time stamp, then all pending output is
    // drained; last_release_ keeps the release time of the last byte taken and is left unchanged
    // when there was no answer.
    std::string send(const std::string& text) {
        for (char c : text) loader_.receive(static_cast<uint8_t>(c), now_);
        std::string answer;
        for (const OutputByte& byte : loader_.take_output()) {
            answer += static_cast<char>(byte.value);
            last_release_ = byte.release;
        }
        return answer;
    }
    // Synchronised, echo off, unlocked.
    void ready() {
        // The autobaud character, the synchronisation echo, the crystal frequency and "A 0" (echo
        // off) come first; their answers are not checked here, only the unlock's return code.
        send("?");
        send("Synchronized\r\n");
        send("12000\r\n");
        send("A 0\r\n");
        // Echo is already off, so the unlock's answer is the return code alone, with no copy of
        // the command before it.
        EXPECT_EQ(send("U 23130\r\n"), "0\r\n");
    }
    BootLoader& loader() { return loader_; }
    // Public so that tests can set the feed time and compare it with last_release_, as the
    // flash-timing test does.
    Clock::time_point now_ = Clock::now();
    Clock::time_point last_release_{};

private:
    BootLoader loader_;
};

// A linear congruential generator with a fixed seed, so every call with the same size gives the
// same bytes. Each byte is bits 16 to 23 of the 32-bit state, which wraps on overflow.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t seed = 99;
    for (uint8_t& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(seed >> 16);
    }
    return bytes;
}

}  // namespace

TEST(LpcIspModel, SynchronisesAndEchoesUntilEchoIsSwitchedOff) {
    Dialogue dialogue;
    // Nothing is answered before the autobaud "?", so the stray "x" gets an empty answer.
    EXPECT_EQ(dialogue.send("x"), "") << "nothing but the autobaud character counts before it";
    EXPECT_EQ(dialogue.send("?"), "Synchronized\r\n");
    EXPECT_EQ(dialogue.send("Synchronized\r\n"), "Synchronized\r\nOK\r\n");
    EXPECT_EQ(dialogue.send("14746\r\n"), "14746\r\nOK\r\n");
    // Echo is still on, so each answer starts with a copy of the command line, then the return
    // code and the value.
    EXPECT_EQ(dialogue.send("J\r\n"), "J\r\n0\r\n637615927\r\n");
    EXPECT_EQ(dialogue.send("A 0\r\n"), "A 0\r\n0\r\n");
    // After "A 0" the command is no longer echoed: only the return code and the two values come
    // back.
    EXPECT_EQ(dialogue.send("K\r\n"), "0\r\n4\r\n1\r\n");
    EXPECT_EQ(dialogue.send("N\r\n"), "0\r\n167772161\r\n184549378\r\n201326595\r\n218103812\r\n");
}

TEST(LpcIspModel, RefusesWithNxpReturnCodes) {
    struct Case {
        std::vector<std::string> before;
        std::string command;
        std::string answer;
    };
    // Addresses such as 268439552 are 0x10001000, which the data test reads back from ram() at
    // offset 0x1000.
    const std::vector<Case> cases = {
        {{}, "X\r\n", "1\r\n"},
        {{}, "U 1234\r\n", "16\r\n"},
        {{}, "P 5 3\r\n", "7\r\n"},
        {{}, "P 0 30\r\n", "7\r\n"},
        {{}, "E 0 0\r\n", "9\r\n"},
        {{"P 0 0\r\n"}, "C 0 268439552 300\r\n", "6\r\n"},
        {{"P 0 0\r\n"}, "C 128 268439552 256\r\n", "3\r\n"},
        {{}, "C 0 268439552 256\r\n", "9\r\n"},
        {{"P 0 0\r\n", "C 0 268439552 256\r\n"}, "C 256 268439552 256\r\n", "9\r\n"},  // a copy ends the prepare
        {{"P 0 1\r\n"}, "C 3840 268439552 512\r\n", "0\r\n"},
        {{}, "C 0 268439553 256\r\n", "2\r\n"},
        {{}, "C 0 536870912 256\r\n", "4\r\n"},
        {{}, "C 524288 268439552 256\r\n", "5\r\n"},
        {{}, "W 268439554 4\r\n", "13\r\n"},
        {{}, "W 268439552 6\r\n", "6\r\n"},
        {{}, "W 268468224 4096\r\n", "14\r\n"},
        {{}, "R 524288 4\r\n", "14\r\n"},
        {{}, "B 1234 1\r\n", "17\r\n"},
        {{}, "B 9600 3\r\n", "18\r\n"},
        {{}, "A 2\r\n", "12\r\n"},
        {{}, "P 0\r\n", "12\r\n"},
        {{}, "G 0 A\r\n", "12\r\n"},
    };
    // Each case gets a fresh, unlocked dialogue. The lines in before are sent without checking
    // their answers, so only the command's return code is compared.
    for (const Case& c : cases) {
        Dialogue dialogue;
        dialogue.ready();
        for (const std::string& line : c.before) dialogue.send(line);
        EXPECT_EQ(dialogue.send(c.command), c.answer) << c.command;
    }
    // Without the unlock, write and erase are refused with 15, while prepare still succeeds.
    Dialogue locked;
    locked.send("?");
    locked.send("Synchronized\r\n");
    locked.send("12000\r\n");
    locked.send("A 0\r\n");
    EXPECT_EQ(locked.send("W 268439552 4\r\n"), "15\r\n");
    EXPECT_EQ(locked.send("P 0 0\r\n"), "0\r\n");
    EXPECT_EQ(locked.send("E 0 0\r\n"), "15\r\n");
}

TEST(LpcIspModel, DataWithChecksumsProgrammingClearsBitsOnly) {
    Dialogue dialogue;
    dialogue.ready();
    std::vector<uint8_t> data = pattern(256);
    ASSERT_EQ(dialogue.send("W 268439552 256\r\n"), "0\r\n");
    uint32_t total = 0;
    std::vector<std::string> lines;
    // 256 bytes make five lines of 45 and one of 31. All six go before a single checksum line,
    // which is the sum of every byte in the block.
    for (size_t offset = 0; offset < data.size(); offset += 45) {
        size_t count = std::min<size_t>(45, data.size() - offset);
        std::string line;
        // Hand-made uuencoding, so the model's decoder is checked against an independent encoder.
        line += static_cast<char>(' ' + count);
        for (size_t i = 0; i < count; i += 3) {
            uint8_t g[3] = {data[offset + i], i + 1 < count ? data[offset + i + 1] : uint8_t{0},
                            i + 2 < count ? data[offset + i + 2] : uint8_t{0}};
            unsigned a = g[0], b = g[1], c = g[2];
            // Three bytes give four 6-bit values. A zero value is sent as a backquote instead of a
            // space, and a short final group is padded with zero bytes.
            unsigned v[4] = {a >> 2, ((a & 3u) << 4) | (b >> 4), ((b & 15u) << 2) | (c >> 6), c & 63u};
            for (unsigned value : v) line += value == 0 ? '`' : static_cast<char>(' ' + value);
        }
        for (size_t i = 0; i < count; ++i) total += data[offset + i];
        lines.push_back(line + "\r\n");
    }
    // Data lines get no answer, since echo is off; only the checksum line is answered.
    for (const std::string& line : lines) EXPECT_EQ(dialogue.send(line), "");
    // A checksum one too high gets RESEND. The same six lines are then accepted again, and the
    // correct total gets OK.
    EXPECT_EQ(dialogue.send(std::to_string(total + 1) + "\r\n"), "RESEND\r\n") << "a wrong checksum";
    for (const std::string& line : lines) EXPECT_EQ(dialogue.send(line), "") << "the block again";
    EXPECT_EQ(dialogue.send(std::to_string(total) + "\r\n"), "OK\r\n");
    // The RAM vector's index 0x1000 holds address 268439552 (0x10001000).
    EXPECT_TRUE(std::equal(data.begin(), data.end(), dialogue.loader().ram().begin() + 0x1000));
    EXPECT_EQ(dialogue.send("P 0 0\r\n"), "0\r\n") << "back at commands once the count is in";

    // Flash bytes already at 0x0F keep their zero bits when 0xF0 is programmed over them.
    std::vector<uint8_t>& ram = const_cast<std::vector<uint8_t>&>(dialogue.loader().ram());
    std::fill_n(ram.begin() + 0x1000, 256, 0x0F);
    EXPECT_EQ(dialogue.send("C 0 268439552 256\r\n"), "0\r\n");
    std::fill_n(ram.begin() + 0x1000, 256, 0xF0);
    // The sector is prepared again, because each copy ends the prepare, as a case in the refusal
    // table shows.
    dialogue.send("P 0 0\r\n");
    EXPECT_EQ(dialogue.send("C 0 268439552 256\r\n"), "0\r\n");
    // 0x0F programmed over by 0xF0 leaves 0x0F AND 0xF0, which is 0x00: programming can clear bits
    // but never set them.
    EXPECT_EQ(dialogue.loader().flash()[0], 0x00);
    // Flash now holds 0x00 while RAM holds 0xF0, so the compare fails at the first byte: code 10,
    // then offset 0.
    EXPECT_EQ(dialogue.send("M 0 268439552 4\r\n"), "10\r\n0\r\n");
    // Sector 0 is not blank: code 8, then the offset and the content of the first non-blank word,
    // both 0.
    EXPECT_EQ(dialogue.send("I 0 0\r\n"), "8\r\n0\r\n0\r\n");
    EXPECT_EQ(dialogue.send("I 1 29\r\n"), "0\r\n");
}

TEST(LpcIspModel, FlashTimingHoldsTheAnswerAndCodeReadProtectionRefuses) {
    Dialogue timed({}, true);
    timed.ready();
    timed.send("P 0 29\r\n");
    EXPECT_EQ(timed.send("E 0 29\r\n"), "0\r\n");
    // The clock never moves during send, so the difference is exactly the delay the model adds for
    // erasing sectors 0 to 29.
    EXPECT_EQ(timed.last_release_ - timed.now_, std::chrono::milliseconds(3000));

    Faults protection;
    protection.code_read_protection = true;
    Dialogue dialogue(protection);
    dialogue.ready();
    // With code read protection on, reading and a partial erase are refused with 19, but erasing
    // every sector from 0 to 29 is allowed.
    EXPECT_EQ(dialogue.send("R 0 4\r\n"), "19\r\n");
    dialogue.send("P 0 29\r\n");
    EXPECT_EQ(dialogue.send("E 1 2\r\n"), "19\r\n");
    EXPECT_EQ(dialogue.send("E 0 29\r\n"), "0\r\n");
}

// The stock client programs an image into the simulator and names the configured part.
TEST(LpcIspSimulatorProof, Lpc21ispProgramsAndDetects) {
    if (access(kLpc21isp, X_OK) != 0) {
        GTEST_SKIP() << "lpc21isp is not installed (scripts/setup installs the Debian package); "
                        "the simulator cannot be checked against it here";
    }
    test_support::TemporaryDirectory scratch;
    std::vector<uint8_t> image = pattern(20000);
    {
        std::ofstream file(scratch.file("image.bin"), std::ios::binary);
        file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    test_support::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(60000);
    {
        // The simulator lives only in this block, and its flash and started() are read after
        // stop() has returned true.
        test_support::LpcIspSimulator simulator;
        auto result = test_support::run_process(
            {kLpc21isp, "-bin", scratch.file("image.bin"), simulator.pty_path(), "115200", "14746"}, options);
        ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
        ASSERT_TRUE(simulator.stop());
        // The client makes the first eight vector words sum to zero through word 7.
        uint32_t words[8];
        std::memcpy(words, image.data(), sizeof words);
        uint32_t sum = 0;
        for (int i = 0; i < 7; ++i) sum += words[i];
        words[7] = 0u - sum;
        std::vector<uint8_t> expected = image;
        std::memcpy(expected.data(), words, sizeof words);
        ASSERT_GE(simulator.flash().size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), simulator.flash().begin()));
        EXPECT_TRUE(simulator.started());
    }
    // A second simulator with a configured part ID is only detected, not programmed; the client's
    // output must name the part as LPC1769.
    test_support::LpcIspSimulator simulator({"--part-id", "0x26113F37"});
    auto result = test_support::run_process(
        {kLpc21isp, "-detectonly", "-bin", scratch.file("image.bin"), simulator.pty_path(), "115200", "14746"},
        options);
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE((result.out + result.err).find("LPC1769"), std::string::npos) << result.out << result.err;
}
