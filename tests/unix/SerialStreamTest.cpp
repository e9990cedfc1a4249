/*
 * Tests the serial qStream against a pseudo-terminal. Each test opens the port side by its path
 * through qStream_CreateSerial and plays the far end on the controller side. The tests read the
 * port's termios back to check what the stream applied and that destroying the stream puts the old
 * settings back. They also check that bad selectors are refused before the port is touched, that
 * open failures map to distinct qErr codes, that bytes pass both ways, and that a stalled or
 * hung-up far end ends in an error or a wait rather than a hang or a spin.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ProcessRunner.h"
#include "TestPaths.h"
#include "qStreamserial.h"
#include "unix_streamserial.h"
#include "qHandles.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A pseudo-terminal: the stream opens the port side by its path; the test keeps the port side
// open too (to read its settings back) and plays the far end on the controller side.
class PseudoTerminal {
public:
    // openpty fills both descriptors and the name; the path is set only on success, so an empty
    // path marks a failed terminal. The controller is made non-blocking so that receive and the
    // test's direct writes never block.
    PseudoTerminal() {
        char name[256] = {};
        if (openpty(&controller_, &port_, name, nullptr, nullptr) == 0) path_ = name;
        fcntl(controller_, F_SETFL, O_NONBLOCK);
    }
    ~PseudoTerminal() {
        close_controller();
        if (port_ >= 0) close(port_);
    }
    const std::string& path() const { return path_; }
    int controller() const { return controller_; }
    // Reads through the test's own port descriptor, so it shows what the stream set on the device,
    // not a copy the stream keeps.
    termios settings() const {
        termios current{};
        tcgetattr(port_, &current);
        return current;
    }
    // Resetting to -1 keeps the destructor from closing the descriptor a second time; the hang-up
    // test uses this to drop the far end while the stream stays open.
    void close_controller() {
        if (controller_ >= 0) close(controller_);
        controller_ = -1;
    }
    // Gathers up to count bytes, waiting at most 1000 ms for each batch, and returns early with
    // what arrived on a time-out, error or end of file, so a failure shows as a short string
    // instead of a hang. Each read is capped at the bytes still missing: for count 5 it asks for
    // at most 5, never 256.
    std::string receive(size_t count) const {
        std::string received;
        while (received.size() < count) {
            pollfd waiting{controller_, POLLIN, 0};
            if (poll(&waiting, 1, 1000) != 1) break;
            char buffer[256];
            ssize_t got = read(controller_, buffer, std::min(sizeof buffer, count - received.size()));
            if (got <= 0) break;
            received.append(buffer, static_cast<size_t>(got));
        }
        return received;
    }

private:
    int controller_ = -1;
    int port_ = -1;
    std::string path_;
};

using Stream = qStreamHandle;

// Index 6 selects B115200 (see the settings table), with no parity, 8 data bits and 1 stop bit.
// EXPECT is used because the function returns a value; callers check the handle for null.
Stream open_serial(const PseudoTerminal& terminal, int baud_index = 6) {
    qStream* stream = nullptr;
    EXPECT_EQ(qStream_CreateSerial(terminal.path().c_str(), baud_index, 0, qSERIAL_DATA_BITS_8, qSERIAL_STOP_BITS_1,
                                   &stream),
              qErrNone);
    return Stream(stream);
}

}  // namespace

TEST(SerialStream, AppliesTheSelectedSettings) {
    struct Case {
        int baud_index;
        uint8_t parity, data_bits, stop_bits;
        speed_t speed;
        tcflag_t size;
        bool two_stop_bits;
    };
    // The baud index maps to speeds as the table shows: 0 to B2400, 2 to B9600, 6 to B115200 and 7
    // to B230400.
    const Case cases[] = {
        {0, 0, qSERIAL_DATA_BITS_8, qSERIAL_STOP_BITS_1, B2400, CS8, false},
        {6, 1, qSERIAL_DATA_BITS_7, qSERIAL_STOP_BITS_2, B115200, CS7, true},
        {7, 0, qSERIAL_DATA_BITS_8, qSERIAL_STOP_BITS_2, B230400, CS8, true},
        {2, 1, qSERIAL_DATA_BITS_8, qSERIAL_STOP_BITS_1, B9600, CS8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud_index);
        PseudoTerminal terminal;
        ASSERT_FALSE(terminal.path().empty());
        // Taken before the stream opens, so the comparison after qStream_Destroy can tell whether
        // the original settings came back.
        termios before = terminal.settings();
        qStream* stream = nullptr;
        ASSERT_EQ(qStream_CreateSerial(terminal.path().c_str(), c.baud_index, c.parity, c.data_bits, c.stop_bits, &stream),
                  qErrNone);
        // What the port reports back; a pseudo-terminal forces 8 data bits and no parity, so
        // those two are checked on the settings the stream asked for.
        termios applied = terminal.settings();
        termios requested{};
        ASSERT_EQ(unix_streamserial_GetAppliedSettings(stream, &requested), qErrNone);
        EXPECT_EQ(requested.c_cflag & CSIZE, c.size);
        EXPECT_EQ((requested.c_cflag & PARENB) != 0, c.parity != 0);
        EXPECT_EQ(cfgetispeed(&applied), c.speed);
        EXPECT_EQ(cfgetospeed(&applied), c.speed);
        EXPECT_EQ((applied.c_cflag & CSTOPB) != 0, c.two_stop_bits);
        EXPECT_EQ((applied.c_iflag & IGNPAR) != 0, c.parity != 0);
        EXPECT_NE(applied.c_cflag & CREAD, 0u);
        EXPECT_NE(applied.c_cflag & CLOCAL, 0u);
        EXPECT_NE(applied.c_iflag & IGNBRK, 0u);
        EXPECT_EQ(applied.c_lflag, 0u);  // raw: no echo, no line editing
        EXPECT_EQ(applied.c_oflag, 0u);
        // VMIN and VTIME both 0 make a read return at once with whatever is there, which is why an
        // empty port gives qErrNotReady rather than blocking.
        EXPECT_EQ(applied.c_cc[VMIN], 0);
        EXPECT_EQ(applied.c_cc[VTIME], 0);

        EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
        termios after = terminal.settings();
        EXPECT_EQ(after.c_lflag, before.c_lflag);  // the port's own settings are back
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    }
}

// Index 8, -1 and 100 are out of range; a data-bit or stop-bit selector of 2 is refused as
// qErrResource. The output handle is preset to a non-null value to prove that every failure clears
// it.
TEST(SerialStream, RefusesBadSelectorsBeforeTouchingThePort) {
    PseudoTerminal terminal;
    termios before = terminal.settings();
    struct Case {
        int baud_index;
        uint8_t data_bits, stop_bits;
        qErr expected;
    };
    const Case cases[] = {
        {8, 0, 0, qErrRange}, {-1, 0, 0, qErrRange}, {100, 0, 0, qErrRange},
        {6, 2, 0, qErrResource}, {6, 0, 2, qErrResource},
    };
    for (const Case& c : cases) {
        qStream* stream = reinterpret_cast<qStream*>(0x1);
        EXPECT_EQ(qStream_CreateSerial(terminal.path().c_str(), c.baud_index, 0, c.data_bits, c.stop_bits, &stream),
                  c.expected)
            << c.baud_index << " " << int(c.data_bits) << " " << int(c.stop_bits);
        EXPECT_EQ(stream, nullptr);
    }
    // Unchanged flags show that none of the refused calls got as far as configuring the port.
    termios after = terminal.settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);

    qStream* stream = nullptr;
    // A null path or a null output pointer gives qErrResource, and a 5000-character path gives
    // qErrFileNameLength.
    EXPECT_EQ(qStream_CreateSerial(nullptr, 6, 0, 0, 0, &stream), qErrResource);
    EXPECT_EQ(qStream_CreateSerial(terminal.path().c_str(), 6, 0, 0, 0, nullptr), qErrResource);
    EXPECT_EQ(qStream_CreateSerial(std::string(5000, 'p').c_str(), 6, 0, 0, 0, &stream), qErrFileNameLength);
}

TEST(SerialStream, OpenFailuresNameTheCause) {
    test_support::TemporaryDirectory root;
    qStream* stream = nullptr;
    EXPECT_EQ(qStream_CreateSerial(root.file("ttyMissing").c_str(), 6, 0, 0, 0, &stream), qErrNotFound);
    // root.file("") names the directory itself, which opens but is not a port.
    EXPECT_EQ(qStream_CreateSerial(root.file("").c_str(), 6, 0, 0, 0, &stream), qErrIO);  // a directory

    // A port without access rights; root passes every permission check, so the attempt runs
    // in a child that has given root up.
    std::string locked = root.file("ttyLocked");
    close(open(locked.c_str(), O_CREAT | O_WRONLY, 0600));
    chmod(locked.c_str(), 0);
    auto attempt = test_support::run_function([&] {
        // Exit code 0 means the call reported qErrPermission, 1 means any other result, and 3
        // means root could not be given up; the parent prints the child's error output on failure.
        if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
        qStream* child_stream = nullptr;
        _exit(qStream_CreateSerial(locked.c_str(), 6, 0, 0, 0, &child_stream) == qErrPermission ? 0 : 1);
    });
    EXPECT_EQ(attempt.exit_status, 0) << attempt.err;
}

TEST(SerialStream, CarriesBytesBothWays) {
    PseudoTerminal terminal;
    Stream stream = open_serial(terminal);
    ASSERT_NE(stream, nullptr);

    uint8_t byte = 0;
    EXPECT_EQ(qStream_Read(stream.get(), &byte, 1), qErrNotReady);
    auto start = Clock::now();
    // The 40 ms lower bound leaves slack on a 50 ms wait while still proving that the call
    // actually waited.
    EXPECT_EQ(qStream_WaitReadable(stream.get(), 50), qErrTimeout);
    EXPECT_GE(Clock::now() - start, 40ms);

    EXPECT_EQ(qStream_Write(stream.get(), "\x04\x03\x01\x02\x03", 5), qErrNone);
    EXPECT_EQ(terminal.receive(5), "\x04\x03\x01\x02\x03");

    // The message contains a zero byte, so its length is given explicitly here and when building
    // the expected string.
    ASSERT_EQ(write(terminal.controller(), "\x06\x00sync", 6), 6);
    ASSERT_EQ(qStream_WaitReadable(stream.get(), 1000), qErrNone);
    std::string received;
    // One ReadAvailable call may return only part of what was sent, so the loop keeps waiting and
    // appending until six bytes arrive or a wait fails.
    while (received.size() < 6) {
        uint8_t buffer[16];
        size_t count = 0;
        if (qStream_WaitReadable(stream.get(), 1000) != qErrNone) break;
        if (qStream_ReadAvailable(stream.get(), buffer, sizeof buffer, &count) == qErrNone) {
            received.append(reinterpret_cast<char*>(buffer), count);
        }
    }
    EXPECT_EQ(received, std::string("\x06\x00sync", 6));
}

TEST(SerialStream, WriteToAFarEndThatStopsReadingFailsInBoundedTime) {
    PseudoTerminal terminal;
    // Index 7 is B230400. Up to 64 blocks of 4096 bytes go out while the controller is never read,
    // so the terminal's buffer fills and a write must give up with qErrTimeout within the 10 s
    // bound.
    Stream stream = open_serial(terminal, 7);
    std::vector<uint8_t> block(4096, 0x5A);
    auto start = Clock::now();
    qErr result = qErrNone;
    for (int i = 0; i < 64 && result == qErrNone; ++i) result = qStream_Write(stream.get(), block.data(), block.size());
    EXPECT_EQ(result, qErrTimeout);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(SerialStream, HungUpPortDoesNotMakeTheReaderSpin) {
    PseudoTerminal terminal;
    Stream stream = open_serial(terminal);
    terminal.close_controller();
    // Either the wait takes its time, or the read that follows reports the failure: a reader
    // that waits and then reads never loops on "not ready" at full speed.
    auto start = Clock::now();
    qErr waited = qStream_WaitReadable(stream.get(), 100);
    // 90 ms leaves a margin below the 100 ms wait for timer granularity.
    bool took_its_time = Clock::now() - start >= 90ms;
    uint8_t byte;
    qErr read = qStream_Read(stream.get(), &byte, 1);
    EXPECT_TRUE((waited == qErrTimeout && took_its_time) || (waited == qErrNone && read != qErrNotReady && read != qErrNone))
        << qError_GetErrorText(waited) << " " << qError_GetErrorText(read);
}
