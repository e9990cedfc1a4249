// The boot-ROM download protocol against the simulated ROM's model in process, through the HID
// transport's own answer parsing: the reports on the wire, the answers taken, the result codes
// and the log lines.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "BootRom.h"
#include "BytePattern.h"
#include "ByteText.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "LogCapture.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

using test_support::byte_pattern;
using test_support::bytes_of;
using test_support::LogCapture;
using test_support::text_of;

namespace {

// The HID transport with the ROM's model where hidapi would be: reports go straight to the model
// and come back as hidapi gives them. Every call is recorded ("write N", "read T").
class RomOnReports : public HID_SDPLoader {
public:
    // The optional flag lets a test see when this transport object is deleted, whoever ends up
    // deleting it.
    RomOnReports(imx_boot_rom::BootRom& rom, std::vector<std::string>& calls, bool* destroyed = nullptr)
        : HID_SDPLoader(IMX1050::VID, IMX1050::PID), rom_(rom), calls_(calls), destroyed_(destroyed) {}
    ~RomOnReports() override {
        if (destroyed_ != nullptr) *destroyed_ = true;
    }

    // Tests set opens to false to make the loader's init report TRANSPORT_NOT_OPEN.
    bool init() override { return opens; }
    // Each report is recorded by size, kept whole in written, and handed to the model with the
    // current time. The full size is always reported as written.
    int64_t writeData(const std::vector<uint8_t>& bytes) override {
        calls_.push_back("write " + std::to_string(bytes.size()));
        written.push_back(bytes);
        rom_.receive_report(bytes.data(), bytes.size(), std::chrono::steady_clock::now());
        return static_cast<int64_t>(bytes.size());
    }
    // The timeout is only recorded, never waited on. Every report the model has queued is drained
    // into bytes, so a read with nothing queued appends nothing and returns 0.
    int64_t readData(std::vector<uint8_t>& bytes, int timeout_ms) override {
        calls_.push_back("read " + std::to_string(timeout_ms));
        int64_t appended = 0;
        while (std::optional<std::vector<uint8_t>> report = rom_.take_report()) {
            // Report 3 is cut to its id plus four bytes, so the next report's id follows straight
            // after it in the buffer. The logging test shows this as "3 56 78 78 56 4 …".
            if (report->front() == 3) report->resize(5);
            // The filter may change or clear a report before it is appended. A cleared report adds
            // no bytes.
            if (answer_filter) answer_filter(*report);
            bytes.insert(bytes.end(), report->begin(), report->end());
            appended += static_cast<int64_t>(report->size());
        }
        return appended;
    }

    bool opens = true;
    std::vector<std::vector<uint8_t>> written;
    std::function<void(std::vector<uint8_t>&)> answer_filter;

private:
    imx_boot_rom::BootRom& rom_;
    std::vector<std::string>& calls_;
    bool* destroyed_;
};

class SdpLoaderOnModel : public ::testing::Test {
protected:
    // Each call builds a fresh ROM model and hands a new transport to the loader, sharing the
    // fixture's call list. It returns the transport so a test can inspect what was written or
    // install a filter.
    RomOnReports& use_rom(imx_boot_rom::BootRomSettings settings = {}) {
        rom = std::make_unique<imx_boot_rom::BootRom>(settings);
        auto* transport = new RomOnReports(*rom, calls);
        EXPECT_TRUE(loader.setLoader(transport));
        EXPECT_EQ(loader.init(), SDPLoader::SUCCESS);
        return *transport;
    }

    std::unique_ptr<imx_boot_rom::BootRom> rom;
    std::vector<std::string> calls;
    SDPLoader loader;
};

}  // namespace

// The 2500 bytes go as 1024 + 1024 + 452 payload bytes, each behind a report id byte, hence 1025,
// 1025 and 453. A zero-timeout read before each data report checks whether the ROM spoke. The
// final 100 ms read fetches the completion status.
TEST_F(SdpLoaderOnModel, A2500ByteLoaderGoesAsOneCommandAndThreeDataReportsEachAfterAZeroTimeoutRead) {
    RomOnReports& transport = use_rom();
    const std::vector<uint8_t> image = byte_pattern(2500);
    ASSERT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::SUCCESS);
    EXPECT_EQ(calls, (std::vector<std::string>{"write 17", "read 100",  // liveness: status command
                                               "write 17",              // write file
                                               "read 0", "write 1025", "read 0", "write 1025", "read 0", "write 453",
                                               "read 100"}));
    // Report id 01, command 04 04, address 20 00 00 00, format 20, then the count 00 00 09 C4,
    // which is 2500.
    EXPECT_EQ(text_of(transport.written[1]), "01 04 04 20 00 00 00 20 00 00 09 C4 00 00 00 00 00");
    EXPECT_EQ(transport.written[4].front(), 2);  // data reports carry report id 2
    // The model's memory at the load address must hold the image byte for byte.
    EXPECT_EQ(rom->memory().read(0x20000000, image.size()), image);
}

TEST_F(SdpLoaderOnModel, CommandBytesForWriteFileReadRegisterStatusAndJump) {
    RomOnReports& transport = use_rom();
    ASSERT_EQ(loader.writeLoader(byte_pattern(4096), 0x20000000), SDPLoader::SUCCESS);
    uint64_t fingerprint = 0;
    ASSERT_EQ(loader.getFingerprint(fingerprint), SDPLoader::SUCCESS);
    loader.startLoader(0x20000400);
    const size_t reports = transport.written.size();
    // The first report is the liveness status command 05 05, which carries no address or count.
    EXPECT_EQ(text_of(transport.written[0]), "01 05 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(text_of(transport.written[1]), "01 04 04 20 00 00 00 20 00 00 10 00 00 00 00 00 00");
    // getFingerprint reads two 32-bit fuse words with command 01 01, first at 0x401F4410 and then
    // at 0x401F4420, each with format 20 and count 4. These are the last reports before the jump.
    EXPECT_EQ(text_of(transport.written[reports - 3]), "01 01 01 40 1F 44 10 20 00 00 00 04 00 00 00 00 00");
    EXPECT_EQ(text_of(transport.written[reports - 2]), "01 01 01 40 1F 44 20 20 00 00 00 04 00 00 00 00 00");
    // The jump command 0B 0B carries the address passed to startLoader.
    EXPECT_EQ(text_of(transport.written[reports - 1]), "01 0B 0B 20 00 04 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(rom->jump()->address, 0x20000400u);
}

// The model's HAB state varies with and without a forced final status word. Only the forced words
// change the result.
TEST_F(SdpLoaderOnModel, OnlyTheStatusWordDecidesWhetherTheWriteCompleted) {
    const struct {
        bool hab_closed;
        std::optional<uint32_t> final_status;
        int code;
    } cases[] = {
        {false, std::nullopt, SDPLoader::SUCCESS},
        {true, std::nullopt, SDPLoader::SUCCESS},
        {false, 0xF0F0F0F0, SDPLoader::TRANSFER_INCOMPLETE},
        {true, 0x88888889, SDPLoader::TRANSFER_INCOMPLETE},
    };
    for (const auto& c : cases) {
        imx_boot_rom::BootRomSettings settings;
        settings.hab_closed = c.hab_closed;
        settings.faults.final_status = c.final_status;
        // Each case gets its own ROM, call list and loader, so no state carries from one case to
        // the next. init is not called here before the write.
        imx_boot_rom::BootRom own_rom(settings);
        std::vector<std::string> own_calls;
        SDPLoader own_loader;
        own_loader.setLoader(new RomOnReports(own_rom, own_calls));
        // The HAB flag is streamed so a failure names its case.
        EXPECT_EQ(own_loader.writeLoader(byte_pattern(100), 0x20000000), c.code) << c.hab_closed;
    }
}

TEST_F(SdpLoaderOnModel, AnswersDuringTheDataPhaseAbortAtOnceAndSilenceFailsAfterFiveAttempts) {
    imx_boot_rom::BootRomSettings talking;
    // A zero here makes the model answer after the first data report, while later data reports are
    // still due.
    talking.faults.talk_after_data_bytes = 0;
    use_rom(talking);
    // Log capture starts here and runs to the end of the test, so it also catches the silent
    // loader's lines below.
    LogCapture log(DEBUG_iMXSerial);
    // 5000 bytes would take five data reports. The zero-timeout read after the first one finds the
    // answer and ends the write.
    EXPECT_EQ(loader.writeLoader(byte_pattern(5000), 0x20000000), SDPLoader::DEVICE_TALKED_DURING_DATA);
    // The first data report went out; the read before the second found the ROM's complaint.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "write 1025"), 1);
    EXPECT_TRUE(log.contains("Error while transfering loader. Aborting\n"));

    SDPLoader silent_loader;
    imx_boot_rom::BootRomSettings silent;
    silent.faults.silent = true;
    imx_boot_rom::BootRom silent_rom(silent);
    std::vector<std::string> silent_calls;
    silent_loader.setLoader(new RomOnReports(silent_rom, silent_calls));
    // The silent model never answers, so the status command is retried. The count check below pins
    // it at exactly five attempts.
    EXPECT_EQ(silent_loader.writeLoader(byte_pattern(10), 0x20000000), SDPLoader::NO_ANSWER);
    EXPECT_EQ(std::count(silent_calls.begin(), silent_calls.end(), "write 17"), 5);
    uint64_t fingerprint = 0;
    // The fingerprint read also gets no answer from the silent model and reports the same code.
    EXPECT_EQ(silent_loader.getFingerprint(fingerprint), SDPLoader::NO_ANSWER);
    EXPECT_TRUE(log.contains("Error: No ack from iMX device\n"));
}

TEST_F(SdpLoaderOnModel, AFuseWordThatCannotBeParsedIsCode7) {
    RomOnReports& transport = use_rom();
    // The status command is answered whole; the register reads lose their value report.
    transport.answer_filter = [&](std::vector<uint8_t>& report) {
        // The filter drops the value reports (id 4) only while the last command sent was a
        // register read (byte 1 is 0x01). The status command's answer stays whole, so the loader
        // connects but cannot parse a fuse word.
        if (transport.written.back()[1] == 0x01 && report.front() == 4) report.clear();
    };
    uint64_t fingerprint = 0;
    EXPECT_EQ(loader.getFingerprint(fingerprint), SDPLoader::FUSE_UNREADABLE);
}

TEST_F(SdpLoaderOnModel, LogsEachStepAndDumpsEveryReport) {
    use_rom();
    LogCapture log(DEBUG_iMXSerial);
    ASSERT_EQ(loader.writeLoader(byte_pattern(2500), 0x20000000), SDPLoader::SUCCESS);
    // "Read Data: 70" is the 5-byte security report plus a 65-byte status report. 2503 is the
    // three data reports with their id bytes, while "tell" counts payload bytes only.
    for (const char* line : {"bytesWritten: 17\n", "Read Data: 70\n", "Write Res: 17\n",
                             "Write Res: 1025 , Total: 1025, Loop: 0, tell: 1024, size: 1025\n",
                             "Write Res: 453 , Total: 2503, Loop: 2, tell: 2500, size: 453\n", "Written Bytes: 2503\n",
                             "Data Read: \n", "Loader Transfer Successful\n",
                             // the status command, then its answer: security status and status reports as they came
                             "1 5 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n", "3 56 78 78 56 4 F0 F0 F0 F0 0 0 "}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

TEST(SdpLoaderTransport, SetLoaderTakesOneTransportAndInitSaysWhatHappened) {
    imx_boot_rom::BootRom rom;
    std::vector<std::string> calls;
    SDPLoader loader;
    // With no transport set, init cannot reach anything and says so.
    EXPECT_EQ(loader.init(), SDPLoader::NO_TRANSPORT);
    // A null transport is refused.
    EXPECT_FALSE(loader.setLoader(nullptr));
    auto* first = new RomOnReports(rom, calls);
    // The first transport is accepted even though it will not open; opening is only tried by init.
    first->opens = false;
    ASSERT_TRUE(loader.setLoader(first));
    bool second_destroyed = false;
    auto* second = new RomOnReports(rom, calls, &second_destroyed);
    // A second transport is refused while one is already held.
    EXPECT_FALSE(loader.setLoader(second));
    // init now tries the held transport, whose init returns false.
    EXPECT_EQ(loader.init(), SDPLoader::TRANSPORT_NOT_OPEN);
    delete second;  // still the caller's
    EXPECT_TRUE(second_destroyed);
}

TEST(SdpLoaderTransport, AnswerBuffersAreAcceptedOnlyWhole) {
    // Only the buffer parsing of these two transports is exercised; neither is used to talk to a
    // device.
    HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
    Serial_SDPLoader serial("/nonexistent");
    const struct {
        SDPLoader_Interface* transport;
        size_t size;
        size_t index;
        bool accepted;
        uint32_t value;  // ORed into 0x100 when accepted
    } cases[] = {
        {&hid, 69, 0, false, 0x100},       {&hid, 70, 0, true, 0x09080706 | 0x100},
        {&hid, 71, 0, false, 0x100},       {&hid, 70, 15, true, 0x18171615 | 0x100},
        {&hid, 70, 16, false, 0x100},      {&serial, 7, 0, false, 0x100},
        {&serial, 8, 0, true, 0x07060504 | 0x100}, {&serial, 9, 0, true, 0x07060504 | 0x100},
        {&serial, 68, 15, true, 0x16151413 | 0x100}, {&serial, 100, 16, false, 0x100},
        {&serial, 67, 15, false, 0x100},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buffer(c.size);
        // Each byte holds its own offset, so an accepted value shows which four bytes were read,
        // least significant first. For HID, 70 bytes are accepted only whole, and word n comes
        // from offsets 6 + 4n, so index 15 ends at byte 69 and index 16 is refused.
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i);
        uint32_t value = 0x100;
        EXPECT_EQ(c.transport->getDataFromBuffer(buffer, c.index, value), c.accepted) << c.size << " " << c.index;
        EXPECT_EQ(value, c.value) << c.size << " " << c.index;
    }
}
