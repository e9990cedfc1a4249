// The command line of the simulators and helper programs: long options ("--name VALUE" or
// "--name=VALUE") read from a table, each with its own handler, and the numbers they take, read
// the same way by every program. Each program keeps its own option names, texts and checks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tool_options {

// A whole number: decimal digits, or hexadecimal ones after 0x; no sign and no spaces. Nothing
// when the text is not one or the number is above `maximum`.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t maximum);

// A serial number: at most 8 characters of hexadecimal digits, 0x before them allowed.
std::optional<uint32_t> parse_serial_number(std::string_view text);

// The parts of `text` between separators: "a,,b" has three, "" one (empty).
std::vector<std::string> split(std::string_view text, char separator);

// What a handler makes of an argument: nothing when it took it, else the whole message saying why
// not ("invalid value for --model: ...").
using Refusal = std::optional<std::string>;

struct Option {
    std::string name;  // as typed, dashes and all: "--serial"
    bool takes_value = false;
    // Takes the option's value ("" for an option without one).
    std::function<Refusal(const std::string& value)> take;
};

// An option without a value that only switches something on.
Option flag(std::string name, std::function<void()> set);
// An option with a value.
Option with_value(std::string name, std::function<Refusal(const std::string& value)> take);

struct OptionTable {
    std::vector<Option> options;
    // A unique beginning of a name ("--restart-o") stands for the option, as getopt_long allows;
    // a name given in full always wins.
    bool abbreviations = false;
    // Takes an argument that is no option of the table: a word, or an option the program hands on
    // to another parser. Unset, such an argument is refused ("unknown option --x",
    // "unexpected argument x").
    std::function<Refusal(const std::string& argument)> other;
};

struct Reading {
    Refusal refusal;                     // the first argument refused, and why; reading stopped there
    bool ended_at_double_dash = false;   // "--" ended the options
    std::vector<std::string> rest;       // the arguments after "--"
};

// Reads argv[1] onwards, in order, up to "--" or the first refusal. The value of an option is the
// text after its "=" or else the next argument, whatever that looks like.
Reading read_options(const OptionTable& table, int argc, const char* const* argv);

// What a program's parser gives: the options to run with, a request for the usage (--help), or
// what is wrong with the command line.
struct ShowUsage {};
struct UsageError {
    std::string message;
};
template <typename Options>
using ParseResult = std::variant<Options, ShowUsage, UsageError>;

constexpr int kExitUsage = 2;  // a command line the program cannot take

// Prints the usage on standard output, as --help asks; the exit status, 0.
int show_usage(const char* usage);
// Prints "program: message" and the usage on standard error; the exit status, kExitUsage.
int refuse_command_line(const char* program, const std::string& message, const char* usage);

// What a program's main does with its parser's result: the exit status after printing the usage,
// or nothing when there are options to run with.
template <typename Options>
std::optional<int> exit_for_usage(const char* program, const ParseResult<Options>& parsed, const char* usage) {
    if (std::holds_alternative<ShowUsage>(parsed)) return show_usage(usage);
    if (const auto* error = std::get_if<UsageError>(&parsed)) return refuse_command_line(program, error->message, usage);
    return std::nullopt;
}

}  // namespace tool_options
