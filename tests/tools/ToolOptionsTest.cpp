// The command-line reader every simulator and helper program shares: how it splits an argument
// list into options and values, what it refuses, and how it reads numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolOptions.h"

using tool_options::flag;
using tool_options::Reading;
using tool_options::Refusal;
using tool_options::with_value;

namespace {

// What a table of three options made of an argument list: each option taken, in order.
struct Outcome {
    // Filled by the option callbacks in the order the arguments were taken; it stays empty when
    // the reading is refused.
    std::vector<std::string> taken;
    Reading reading;
};

// Builds a table of a flag and two options with values. Each callback appends a label to
// outcome.taken. With hand_on_others, arguments the table does not know go to table.other instead
// of being refused.
Outcome read(std::vector<std::string> arguments, bool abbreviations = false, bool hand_on_others = false) {
    Outcome outcome;
    tool_options::OptionTable table;
    table.abbreviations = abbreviations;
    table.options = {
        flag("--restart-on-load", [&] { outcome.taken.push_back("restart-on-load"); }),
        with_value("--restart-ms", [&](const std::string& value) -> Refusal {
            // parse_number with a limit of 1000 turns down "2000", so that option's callback
            // refuses it.
            if (!tool_options::parse_number(value, 1000)) return "--restart-ms: " + value + "?";
            outcome.taken.push_back("restart-ms " + value);
            return std::nullopt;
        }),
        with_value("--name", [&](const std::string& value) -> Refusal {
            outcome.taken.push_back("name " + value);
            return std::nullopt;
        }),
    };
    if (hand_on_others) {
        table.other = [&](const std::string& argument) -> Refusal {
            outcome.taken.push_back("other " + argument);
            return std::nullopt;
        };
    }
    // read_options takes a whole argc/argv, so a program name goes first and only the real
    // arguments follow it.
    arguments.insert(arguments.begin(), "program");
    std::vector<const char*> argv;
    // The pointers refer to the strings in arguments, which stays alive, unchanged, until
    // read_options returns.
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    outcome.reading = tool_options::read_options(table, static_cast<int>(argv.size()), argv.data());
    return outcome;
}

}  // namespace

TEST(ToolOptions, ReadsOptionsAndTheirValuesInOrder) {
    // "--name --restart-ms" takes the next argument as its value even though it looks like an
    // option. "--name=a=b" splits only at the first '=', and "--name=" gives an empty value.
    const Outcome outcome = read({"--name", "--restart-ms", "--restart-ms=250", "--restart-on-load", "--name=a=b", "--name="});
    EXPECT_FALSE(outcome.reading.refusal) << *outcome.reading.refusal;
    EXPECT_EQ(outcome.taken, (std::vector<std::string>{"name --restart-ms", "restart-ms 250", "restart-on-load",
                                                       "name a=b", "name "}));
    EXPECT_FALSE(outcome.reading.ended_at_double_dash);
}

TEST(ToolOptions, RefusesWhatItCannotTakeAndStopsThere) {
    const struct {
        std::vector<std::string> arguments;
        std::string refusal;
    } cases[] = {
        {{"--bogus", "--restart-on-load"}, "unknown option --bogus"},
        {{"--bogus=1"}, "unknown option --bogus=1"},
        {{"-x"}, "unknown option -x"},
        {{"word", "--restart-on-load"}, "unexpected argument word"},
        {{"-"}, "unexpected argument -"},
        {{"--restart-ms"}, "missing value for --restart-ms"},
        {{"--restart-on-load=yes"}, "--restart-on-load takes no value"},
        {{"--restart-ms", "2000", "--restart-on-load"}, "--restart-ms: 2000?"},
        {{"--restart"}, "unknown option --restart"},  // no abbreviations unless asked for
    };
    for (const auto& c : cases) {
        const Outcome outcome = read(c.arguments);
        EXPECT_EQ(outcome.reading.refusal, c.refusal) << c.arguments.front();
        EXPECT_TRUE(outcome.taken.empty()) << c.arguments.front();
    }
}

TEST(ToolOptions, AbbreviationsStandForTheOneOptionTheyBegin) {
    // A prefix stands for the one option it begins, with or without a value. "--restart" begins
    // two options, so it is ambiguous, and a longer name than any option is unknown.
    EXPECT_EQ(read({"--restart-o", "--restart-m=5", "--n", "x"}, true).taken,
              (std::vector<std::string>{"restart-on-load", "restart-ms 5", "name x"}));
    EXPECT_EQ(read({"--restart"}, true).reading.refusal, "ambiguous option --restart");
    EXPECT_EQ(read({"--restart-on-load-now"}, true).reading.refusal, "unknown option --restart-on-load-now");
}

TEST(ToolOptions, DoubleDashEndsTheOptionsAndOthersMayBeHandedOn) {
    Outcome outcome = read({"--restart-on-load", "--", "--name", "x"});
    EXPECT_TRUE(outcome.reading.ended_at_double_dash);
    // Everything after "--" is kept in rest as it stands, even "--name".
    EXPECT_EQ(outcome.reading.rest, (std::vector<std::string>{"--name", "x"}));
    EXPECT_EQ(outcome.taken, std::vector<std::string>{"restart-on-load"});

    // The other handler gets every argument the table does not know, including a bare "7". A known
    // option, such as "--name n", is still read with its value.
    outcome = read({"--build", "7", "--name", "n", "--build=8"}, false, true);
    EXPECT_FALSE(outcome.reading.refusal);
    EXPECT_EQ(outcome.taken, (std::vector<std::string>{"other --build", "other 7", "name n", "other --build=8"}));
}

TEST(ToolOptions, NumbersAreDecimalOrHexadecimalAfter0x) {
    const struct {
        const char* text;
        std::optional<uint64_t> number;
    } cases[] = {
        {"0", 0}, {"010", 10}, {"255", 255}, {"0xFF", 255}, {"0Xff", 255}, {"256", std::nullopt},
        {"", std::nullopt}, {"0x", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x0x1", std::nullopt}, {"12a", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_options::parse_number(c.text, 255), c.number) << '"' << c.text << '"';

    // Serial numbers are hexadecimal even without "0x". The cases show nine digits refused without
    // the prefix, and seven refused with it.
    EXPECT_EQ(tool_options::parse_serial_number("4e560001"), 0x4E560001u);
    EXPECT_EQ(tool_options::parse_serial_number("0x12"), 0x12u);
    EXPECT_EQ(tool_options::parse_serial_number("123456789"), std::nullopt);
    EXPECT_EQ(tool_options::parse_serial_number("0x123456"), 0x123456u);
    EXPECT_EQ(tool_options::parse_serial_number("0x1234567"), std::nullopt);
    EXPECT_EQ(tool_options::parse_serial_number("G1"), std::nullopt);
    // split keeps empty fields, so an empty string gives one empty field.
    EXPECT_EQ(tool_options::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(tool_options::split("", ','), std::vector<std::string>{""});
}
