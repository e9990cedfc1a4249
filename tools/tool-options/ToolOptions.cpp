/*
 * Reads a program's command line against its OptionTable and turns option texts into numbers and
 * lists. read_options walks the arguments in order and resolves each option name through
 * find_option, first by exact name and then, if the table allows it, by unique beginning. It
 * passes each value to that option's handler and stops at "--" or at the first refusal. flag and
 * with_value build the table's entries, and parse_number and parse_serial_number share
 * parse_digits. show_usage and refuse_command_line print a message and return the exit status for
 * main.
 */
#include "ToolOptions.h"

#include <charconv>
#include <cstdio>

namespace tool_options {

namespace {

constexpr std::string_view kHexadecimalPrefix = "0x";
constexpr std::string_view kHexadecimalPrefixUpper = "0X";
constexpr std::string_view kEndOfOptions = "--";
constexpr size_t kSerialNumberCharacters = 8;

bool has_hexadecimal_prefix(std::string_view text) {
    // Only the first two characters are compared, so "0x" alone counts as prefixed and leaves no
    // digits, which parse_digits refuses.
    return text.substr(0, 2) == kHexadecimalPrefix || text.substr(0, 2) == kHexadecimalPrefixUpper;
}

std::optional<uint64_t> parse_digits(std::string_view digits, int base, uint64_t maximum) {
    uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stopped, error] = std::from_chars(digits.data(), end, value, base);
    // For an unsigned value from_chars takes no sign, prefix or space. A character left over
    // (stopped before end), an overflow of 64 bits or a value above `maximum` gives nothing: "12z"
    // stops at "z", and "300" with maximum 255 is refused.
    if (digits.empty() || error != std::errc{} || stopped != end || value > maximum) return std::nullopt;
    return value;
}

// An option names itself with a dash; "-" alone is a word (standard input, by custom).
bool looks_like_option(std::string_view argument) { return argument.size() > 1 && argument[0] == '-'; }

// The option `name` stands for: the one of that name, or, with abbreviations, the only one it
// begins. Nothing when there is none; `ambiguous` when it begins several.
const Option* find_option(const OptionTable& table, std::string_view name, bool& ambiguous) {
    ambiguous = false;
    for (const Option& option : table.options) {
        if (option.name == name) return &option;
    }
    // Beginnings are tried only for names longer than two characters, so "-x" must match in full,
    // while "--r" stands for the single option starting with "--r".
    if (!table.abbreviations || name.size() <= kEndOfOptions.size()) return nullptr;
    const Option* found = nullptr;
    for (const Option& option : table.options) {
        if (option.name.compare(0, name.size(), name) != 0) continue;
        // A second match ends the search at once, and read_options then refuses the argument as
        // ambiguous without asking `other`.
        if (found != nullptr) {
            ambiguous = true;
            return nullptr;
        }
        found = &option;
    }
    return found;
}

}  // namespace

std::optional<uint64_t> parse_number(std::string_view text, uint64_t maximum) {
    if (has_hexadecimal_prefix(text)) return parse_digits(text.substr(kHexadecimalPrefix.size()), 16, maximum);
    return parse_digits(text, 10, maximum);
}

std::optional<uint32_t> parse_serial_number(std::string_view text) {
    // The limit counts the whole text, prefix included: "1234ABCD" is taken and "0x1234ABCD", ten
    // characters, is refused.
    if (text.size() > kSerialNumberCharacters) return std::nullopt;
    std::string_view digits = has_hexadecimal_prefix(text) ? text.substr(kHexadecimalPrefix.size()) : text;
    // The digits are hexadecimal with or without the prefix, so "10" gives 16.
    const auto value = parse_digits(digits, 16, UINT32_MAX);
    if (!value) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (;;) {
        const size_t found = text.find(separator);
        // substr with npos takes the rest, so the last part is kept even when empty: "a," gives
        // "a" and "".
        parts.emplace_back(text.substr(0, found));
        if (found == std::string_view::npos) return parts;
        text.remove_prefix(found + 1);
    }
}

Option flag(std::string name, std::function<void()> set) {
    // The value a flag's handler receives is always "", because read_options refuses "=" on it; it
    // never refuses.
    return Option{std::move(name), false, [set = std::move(set)](const std::string&) -> Refusal {
                      set();
                      return std::nullopt;
                  }};
}

Option with_value(std::string name, std::function<Refusal(const std::string& value)> take) {
    return Option{std::move(name), true, std::move(take)};
}

Reading read_options(const OptionTable& table, int argc, const char* const* argv) {
    Reading reading;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == kEndOfOptions) {
            reading.ended_at_double_dash = true;
            // Everything after "--" is copied untouched, even arguments that look like options.
            reading.rest.assign(argv + index + 1, argv + argc);
            return reading;
        }
        if (!looks_like_option(argument)) {
            reading.refusal = table.other ? table.other(argument) : Refusal{"unexpected argument " + argument};
            if (reading.refusal) return reading;
            continue;
        }
        // Only the text before the first "=" is looked up: "--serial=0x1" finds "--serial" with
        // value "0x1", and "--serial=" gives the value "".
        const size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        bool ambiguous = false;
        const Option* option = find_option(table, name, ambiguous);
        if (option == nullptr) {
            if (ambiguous) {
                reading.refusal = "ambiguous option " + argument;
            } else {
                // `other` gets the whole argument, "=value" included.
                reading.refusal = table.other ? table.other(argument) : Refusal{"unknown option " + argument};
            }
            if (reading.refusal) return reading;
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            if (!option->takes_value) {
                reading.refusal = name + " takes no value";
                return reading;
            }
            value = argument.substr(equals + 1);
        } else if (option->takes_value) {
            if (index + 1 >= argc) {
                reading.refusal = "missing value for " + name;
                return reading;
            }
            // The next argument is taken whatever it holds, so "--model --help" gives the value
            // "--help" and the loop goes on past it.
            value = argv[++index];
        }
        reading.refusal = option->take(value);
        if (reading.refusal) return reading;
    }
    return reading;
}

int show_usage(const char* usage) {
    std::fputs(usage, stdout);
    return 0;
}

int refuse_command_line(const char* program, const std::string& message, const char* usage) {
    std::fprintf(stderr, "%s: %s\n\n%s", program, message.c_str(), usage);
    return kExitUsage;
}

}  // namespace tool_options
