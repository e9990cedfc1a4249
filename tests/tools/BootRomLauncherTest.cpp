// usb-testbed with a simulated i.MX boot ROM, as the recovery's end-to-end tests use it: a
// program loads a loader over HID and jumps, the ROM leaves the bus, and the liveloader (module
// EBEBEBFF) comes on with the ROM's fuses as its id. The program is a test of test_usb that only
// runs under the launcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileContents.h"
#include "ProcessRunner.h"
#include "TestPaths.h"

using test_support::built_program;
using test_support::ProcessResult;
using test_support::read_file;
using test_support::run_process;

TEST(BootRomLauncher, AJumpIntoTheLoaderBringsTheLiveloaderOnTheBus) {
    test_support::TemporaryDirectory scratch;
    test_support::ProcessOptions options;
    options.environment = {"BOOT_ROM_UNDER_LAUNCHER=1"};
    const ProcessResult result = run_process(
        {built_program("usb-testbed"), "--imx-boot-rom", "--cfg0", "0x0BADF00D", "--cfg1", "0xC0FFEE42", "--rom-dump",
         scratch.file("rom.txt"), "--liveloader-delay-ms", "200", "--heartbeat-ms", "200", "--dump-flash",
         scratch.file("liveloader.txt"), "--", built_program("test_usb"), "--gtest_filter=BootRomUnderLauncher.*"},
        options);
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;

    // What the program loaded, where it jumped, and the liveloader's memory at the end.
    const std::string rom = read_file(scratch.file("rom.txt"));
    EXPECT_EQ(rom.rfind("write 20000000 3000 00070E151C", 0), 0u) << rom.substr(0, 80);
    EXPECT_NE(rom.find("\njump 20000000\n"), std::string::npos);
    EXPECT_NE(read_file(scratch.file("liveloader.txt")).find("EBEBEBFF"), std::string::npos);
}

TEST(BootRomLauncher, RefusesBadBootRomOptions) {
    const struct {
        std::vector<std::string> arguments;
        std::string error_start;
    } cases[] = {
        {{"--imx-boot-rom", "--cfg0", "x", "--", "/bin/true"}, "usb-testbed: --cfg0 needs a 32-bit number"},
        {{"--imx-boot-rom", "--imx-boot-rom", "--", "/bin/true"}, "usb-testbed: one --imx-boot-rom per bus"},
        {{"--imx-boot-rom", "--liveloader-delay-ms", "-1", "--", "/bin/true"}, "usb-testbed: --liveloader-delay-ms needs"},
        {{"--imx-boot-rom", "--unique-id", "1,2", "--", "/bin/true"}, "usb-testbed: module EBEBEBFF: invalid value for --unique-id"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.begin(), built_program("usb-testbed"));
        const ProcessResult result = run_process(arguments);
        EXPECT_EQ(result.exit_status, 2) << c.error_start;
        EXPECT_EQ(result.err.rfind(c.error_start, 0), 0u) << result.err;
    }
}
