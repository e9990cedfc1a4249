/*
 * Drives the command-line parser _get_params through a helper that builds an argv array, runs it
 * against a recording display and returns the status, the filled Parameters and the error lines
 * shown. Table-driven tests cover serial numbers and serial lists, transports, numeric and boolean
 * values, option prefixes, skipped elements, command bits, help and the log mask. Separate tests
 * call the hex and decimal readers directly. Because -X turns log packages on for the whole
 * process, the fixture turns every package off after each test so that one test's mask cannot leak
 * into the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"
#include "Log.h"
#include "RecordingDisplay.h"

using test_support::RecordingDisplay;

namespace {

// Snapshot of one parse: result is _get_params's status (0 accepted, 1 refused in these tests),
// params is the filled structure and errors holds the error lines the display received, in order.
struct Parsed {
    int result;
    Parameters params;
    std::vector<std::string> errors;
};

// Takes the arguments by value so a program path can be put in front as argv[0]; the expected
// app_name "updater" is the last path component of that entry.
Parsed parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/local/bin/updater");
    std::vector<char*> argv;
    // The char pointers point into the strings held by arguments, so the vector must not be
    // resized after this loop or argv would dangle; nothing alters it before the call.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    RecordingDisplay display;
    Parsed parsed;
    parsed.result = _get_params(display, static_cast<int>(argv.size()), argv.data(), &parsed.params);
    parsed.errors = display.errors();
    return parsed;
}

class CommandLine : public ::testing::Test {
protected:
    // The mask 0xFFFFFFFF turns off every package, undoing anything a -X argument enabled during
    // the test.
    void TearDown() override { Log::DeactivatePackage(0xFFFFFFFFu); }
};

}  // namespace

// With only argv[0], each field keeps its default: no command bits, USB transport, 115200 baud,
// loading with UEI bytes, the default server URL and log name, and a non-empty home directory.
TEST_F(CommandLine, DefaultsAndApplicationName) {
    Parsed parsed = parse({});
    EXPECT_EQ(parsed.result, 0);
    const Parameters& p = parsed.params;
    EXPECT_EQ(p.commands.Value(), 0u);
    EXPECT_EQ(p.transport, TRANSPORT_USB);
    EXPECT_EQ(p.baud_rate, 115200u);
    EXPECT_TRUE(p.load_with_uei_bytes);
    EXPECT_EQ(p.server_url, DEFAULT_UPDATE_SERVER_URL);
    EXPECT_EQ(p.log_file_name, "Updater.log");
    EXPECT_EQ(p.app_name, "updater");
    EXPECT_FALSE(p.home_directory.empty());
}

// Each case also checks the other serial field, so a -d case shows that -r's field stays 0 and the
// reverse. The "0x" case reports an empty value in brackets, so the prefix is stripped before the
// message is built. "0" is refused, so zero is never accepted as a serial.
TEST_F(CommandLine, SerialNumbers) {
    const struct {
        std::vector<std::string> arguments;
        int result;
        unsigned serial;
        unsigned router;
        std::string error;
    } cases[] = {
        {{"-d", "40F5849A"}, 0, 0x40F5849A, 0, ""},
        {{"-d", "0x40F5849A"}, 0, 0x40F5849A, 0, ""},
        {{"-d", "0X40f5849a"}, 0, 0x40F5849A, 0, ""},
        {{"-d=40F5849A"}, 0, 0x40F5849A, 0, ""},
        {{"-d", "140F5849A"}, 0, 0x40F5849A, 0, ""},  // nine digits keep the low 32 bits
        {{"-d", "40F5849AZ"}, 1, 0, 0, "Invalid serial number obtained from argument [40F5849AZ]"},
        {{"-d", "0x"}, 1, 0, 0, "Invalid serial number obtained from argument []"},
        {{"-d", "0"}, 1, 0, 0, "Invalid serial number obtained from argument [0]"},
        {{"-r", "0xD272031D"}, 0, 0, 0xD272031D, ""},
        {{"-r", "xyz"}, 1, 0, 0, "Invalid router serial number obtained from argument [xyz]"},
        {{"-d", "-D"}, 0, 0, 0, ""},  // a value may not begin with '-': -d is skipped, -D runs
    };
    for (const auto& c : cases) {
        // Traces only the first two arguments, which is enough to tell the cases apart.
        SCOPED_TRACE(c.arguments[0] + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
        Parsed parsed = parse(c.arguments);
        EXPECT_EQ(parsed.result, c.result);
        EXPECT_EQ(parsed.params.serial_number, c.serial);
        EXPECT_EQ(parsed.params.router_serial, c.router);
        // An empty expected error means no error line at all, not merely no matching one.
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.errors.empty());
        } else {
            EXPECT_EQ(parsed.errors, std::vector<std::string>{c.error});
        }
    }
    // The -d -D case is run again to show that the skipped -d leaves -D free to set its command
    // bit.
    EXPECT_TRUE(parse({"-d", "-D"}).params.commands.IsSet(COMMAND_DISCOVER));
}

// The stored transport codes are USB and USB2 giving 1, TCP and TCPIP giving 2, and RECOVER giving
// 255. Names are case-sensitive and never shortened, so tcp and RECOV are refused and leave 0.
TEST_F(CommandLine, TransportsAndNumbers) {
    const struct {
        std::vector<std::string> arguments;
        int result;
        int transport;
    } transports[] = {
        {{"-t", "USB"}, 0, 1},    {{"-t", "USB2"}, 0, 1},        {{"-t", "TCP"}, 0, 2},
        {{"-t", "TCPIP"}, 0, 2},  {{"-t", "RECOVER"}, 0, 255},    {{"-t", "tcp"}, 1, 0},
        {{"-t", "RECOV"}, 1, 0},  {{"-t=TCPIP"}, 0, 2},
    };
    for (const auto& c : transports) {
        Parsed parsed = parse(c.arguments);
        EXPECT_EQ(parsed.result, c.result) << c.arguments.back();
        EXPECT_EQ(parsed.params.transport, c.transport) << c.arguments.back();
        // transport_given is set even when the name is refused, so it records that -t appeared,
        // not that it succeeded.
        EXPECT_TRUE(parsed.params.transport_given);
    }
    EXPECT_EQ(parse({"-t", "tcp"}).errors,
              std::vector<std::string>{"Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER"});

    // A build containing a non-digit becomes "0" with no error and status 0, unlike a bad serial
    // number, which refuses the run.
    EXPECT_EQ(parse({"-b", "12x"}).params.build, "0");
    EXPECT_EQ(parse({"-b", "12x"}).result, 0);
    EXPECT_EQ(parse({"-b", "99528558"}).params.build, "99528558");
    // In the same way, an unreadable baud rate becomes 0 without an error.
    EXPECT_EQ(parse({"-o", "fast"}).params.baud_rate, 0u);
    EXPECT_EQ(parse({"-o", "9600"}).params.baud_rate, 9600u);
}

TEST_F(CommandLine, FlagsAndStrings) {
    // -m is true for 1, true and trueish and false for 0 and yes, so a word such as yes does not
    // count as true.
    EXPECT_FALSE(parse({"-m", "0"}).params.load_with_uei_bytes);
    EXPECT_FALSE(parse({"-m", "yes"}).params.load_with_uei_bytes);
    EXPECT_TRUE(parse({"-m", "true"}).params.load_with_uei_bytes);
    EXPECT_TRUE(parse({"-m", "1"}).params.load_with_uei_bytes);
    EXPECT_TRUE(parse({"-m", "trueish"}).params.load_with_uei_bytes);

    // Every string option and the three value-less flags are given at once; the last check
    // confirms that none of them sets a command bit.
    Parsed parsed = parse({"-i", "/tmp/store", "-f", "a.bird", "-s", "/dev/ttyS0", "-l", "note", "-k", "log.txt",
                           "-u", "http://localhost/cgi/u", "-n", "-e", "-OVERRIDE"});
    const Parameters& p = parsed.params;
    EXPECT_EQ(p.storage_directory, "/tmp/store");
    EXPECT_EQ(p.bird_file, "a.bird");
    EXPECT_EQ(p.serial_port, "/dev/ttyS0");
    EXPECT_EQ(p.history_message, "note");
    EXPECT_EQ(p.log_file_name, "log.txt");
    EXPECT_EQ(p.server_url, "http://localhost/cgi/u");
    EXPECT_TRUE(p.n_flag);
    EXPECT_TRUE(p.echo_bytes);
    EXPECT_TRUE(p.override_model_check);
    EXPECT_EQ(p.commands.Value(), 0u);
}

// -O and -OVER are prefixes of -OVERRIDE, and --he is a prefix of --help, so a prefix is enough to
// select an option.
TEST_F(CommandLine, AbbreviationsAndSkippedElements) {
    EXPECT_TRUE(parse({"-O"}).params.override_model_check);
    EXPECT_TRUE(parse({"-OVER"}).params.override_model_check);
    EXPECT_TRUE(parse({"--he"}).params.help_requested);
    EXPECT_FALSE(parse({"-o"}).params.override_model_check);  // exact match of -o wins (and has no value)
    EXPECT_FALSE(parse({"--OVERRIDE"}).params.override_model_check);  // hyphens must match

    // Each element is dropped without an error or a command bit: -DG and -D=1 because a command
    // takes no suffix or value, the lone hyphens, -q and plain because they are ignored, and -Z
    // because it needs a following value.
    for (const char* ignored : {"-DG", "-D=1", "-", "--", "-q", "plain", "-Z"}) {
        Parsed parsed = parse({ignored});
        EXPECT_EQ(parsed.result, 0) << ignored;
        EXPECT_EQ(parsed.params.commands.Value(), 0u) << ignored;
        EXPECT_TRUE(parsed.errors.empty()) << ignored;
    }
    // Once it has a value of any kind, -Z sets COMMAND_Z.
    EXPECT_TRUE(parse({"-Z", "anything"}).params.commands.IsSet(COMMAND_Z));
    // The -d= form consumes its own value, so the following -L is read as a command and is the
    // only bit set.
    EXPECT_EQ(parse({"-d=40F5849A", "-L"}).params.commands.Value(), static_cast<uint32_t>(COMMAND_LIST_LOCAL_BUILDS));
}

TEST_F(CommandLine, CommandsAndHelp) {
    // Each of the nine commands sets its own bit; together they make 0x37F, which is nine set bits
    // with bit 7 clear.
    Parsed parsed = parse({"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J"});
    EXPECT_EQ(parsed.params.commands.Value(), 0x37Fu);

    // A capital command letter that nothing handles is an error with status 1, unlike the
    // lowercase -q, which is skipped without a word.
    Parsed unhandled = parse({"-Y"});
    EXPECT_EQ(unhandled.result, 1);
    EXPECT_EQ(unhandled.errors, std::vector<std::string>{"Unhandled command: [-Y]"});

    // Help ends parsing: what follows it is never examined.
    Parsed help = parse({"-h", "-X", "1", "-d", "zz"});
    EXPECT_EQ(help.result, 0);
    EXPECT_TRUE(help.params.commands.IsSet(COMMAND_HELP));
    // The -X after -h is never read, so log_mask_given stays false.
    EXPECT_FALSE(help.params.log_mask_given);
    EXPECT_TRUE(help.errors.empty());
    // When -H comes last, the earlier -X has already been processed, so both fields are set.
    Parsed late_help = parse({"-X", "1", "-H"});
    EXPECT_TRUE(late_help.params.log_mask_given);
    EXPECT_TRUE(late_help.params.help_requested);
}

// The mask reads as hex with 0x and as decimal without it: 0x10000 and 65536 give the same value,
// and both enable DEBUG_APP. Each is switched off again before the next parse so the checks stay
// independent.
TEST_F(CommandLine, LogMask) {
    Parsed hex = parse({"-X", "0x10000"});
    EXPECT_EQ(hex.params.log_mask, 0x10000u);
    EXPECT_TRUE(Log::IsActive(DEBUG_APP));
    Log::DeactivatePackage(0xFFFFFFFFu);

    Parsed decimal = parse({"-X", "65536"});
    EXPECT_EQ(decimal.params.log_mask, 0x10000u);
    EXPECT_TRUE(Log::IsActive(DEBUG_APP));
    Log::DeactivatePackage(0xFFFFFFFFu);

    // A bad mask is reported but does not fail the parse, and it still counts as given. The digits
    // 12 make 0x4 | 0x8, and neither bit is active afterwards, so the part read before the bad
    // character is not applied.
    Parsed bad = parse({"-X", "12z"});
    EXPECT_EQ(bad.result, 0);
    EXPECT_TRUE(bad.params.log_mask_given);
    EXPECT_EQ(bad.errors,
              std::vector<std::string>{"Invalid format for \"-X\" parameter, unprocessed characters [z]"});
    EXPECT_FALSE(Log::IsActive(0x4));
    EXPECT_FALSE(Log::IsActive(0x8));
}

// A plain test rather than a fixture test, since neither reader touches logging. _get_hex_arg
// returns 0 when given no end pointer. When a character is not a hex digit, it returns 0 and
// leaves the end pointer as it was, which the 0x1 sentinel detects.
TEST(NumberArguments, DigitsOnly) {
    char* end = nullptr;
    EXPECT_EQ(_get_hex_arg("1f", nullptr), 0u);
    EXPECT_EQ(_get_hex_arg("1f", &end), 0x1Fu);
    EXPECT_EQ(*end, '\0');
    char* untouched = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(_get_hex_arg("1g", &untouched), 0u);
    EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));
    // An empty string reads as 0.
    EXPECT_EQ(_get_hex_arg("", &end), 0u);
    EXPECT_EQ(_get_int_arg("12", &end), 12u);
    // The decimal reader refuses hex letters and gives 0 for 1f.
    EXPECT_EQ(_get_int_arg("1f", &end), 0u);
    // 4294967297 is 2^32 + 1, so reading it wraps to 1 instead of failing.
    EXPECT_EQ(_get_int_arg("4294967297", &end), 1u);
}

// -d takes a comma-separated list: each item is read as a single serial number is, a module named
// twice counts once, and one bad item refuses the whole value.
TEST_F(CommandLine, SerialNumberLists) {
    // single is the serial_number field. It is set only when the list, after repeats are dropped,
    // names one module, and it is 0 otherwise.
    const struct {
        std::string value;
        int result;
        std::vector<uint32_t> serials;
        unsigned single;
        std::string error;
    } cases[] = {
        {"40F5849A", 0, {0x40F5849A}, 0x40F5849A, ""},
        {"1A2B3C4D,0x0BADCAFE", 0, {0x1A2B3C4D, 0x0BADCAFE}, 0, ""},
        {"1A2B3C4D,0BADCAFE,1a2b3c4d", 0, {0x1A2B3C4D, 0x0BADCAFE}, 0, ""},
        {"40F5849A,40F5849A", 0, {0x40F5849A}, 0x40F5849A, ""},
        {"1A2B3C4D,XYZ", 1, {}, 0, "Invalid serial number obtained from argument [XYZ]"},
        {"1A2B3C4D,", 1, {}, 0, "Invalid serial number obtained from argument []"},
        {"1A2B3C4D,,0BADCAFE", 1, {}, 0, "Invalid serial number obtained from argument []"},
    };
    // -U is given so that a list is allowed. Repeats compare by value, so 1a2b3c4d matches
    // 1A2B3C4D, and the first occurrence keeps its place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Parsed parsed = parse({"-U", "-d", c.value});
        EXPECT_EQ(parsed.result, c.result);
        // A refused list leaves serial_numbers empty rather than holding the items read before the
        // bad one.
        EXPECT_EQ(parsed.params.serial_numbers, c.serials);
        EXPECT_EQ(parsed.params.serial_number, c.single);
        EXPECT_EQ(parsed.params.names_several_modules(), c.serials.size() > 1);
        if (!c.error.empty()) {
            EXPECT_EQ(parsed.errors, std::vector<std::string>{c.error});
        }
    }
}

// The long options are matched exactly: never abbreviated, and an abbreviation of one is nothing
// (so --he still means --help). --jobs takes 1 to 64.
TEST_F(CommandLine, LongOptionsAreMatchedExactly) {
    Parsed parsed = parse({"-U", "--all", "--jobs", "3", "--skip-current", "--json"});
    EXPECT_EQ(parsed.result, 0);
    EXPECT_TRUE(parsed.params.all_modules);
    EXPECT_EQ(parsed.params.jobs, 3u);
    EXPECT_TRUE(parsed.params.skip_current);
    EXPECT_TRUE(parsed.params.json);
    EXPECT_TRUE(parsed.params.names_several_modules());

    // The --jobs=value form is accepted, while the prefixes --al, --js and --skip and the
    // single-hyphen -json are dropped without an error.
    parsed = parse({"-U", "--jobs=12", "--al", "--js", "--skip", "-json"});
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.params.jobs, 12u);
    EXPECT_FALSE(parsed.params.all_modules);
    EXPECT_FALSE(parsed.params.json);
    EXPECT_FALSE(parsed.params.skip_current);
    EXPECT_TRUE(parsed.errors.empty());

    EXPECT_TRUE(parse({"--he", "--json"}).params.help_requested);
    EXPECT_FALSE(parse({"--json=1"}).params.json) << "an option without a value given one is skipped";

    // Zero, 65, a non-number and a value too large for 32 bits are each refused with status 1 and
    // the same message, which echoes the text as given.
    for (const std::string jobs : {"0", "65", "x", "100000000000"}) {
        parsed = parse({"-U", "--jobs", jobs});
        EXPECT_EQ(parsed.result, 1) << jobs;
        EXPECT_EQ(parsed.errors, std::vector<std::string>{"Invalid number of jobs [" + jobs + "]: give 1 to 64"});
    }
}
