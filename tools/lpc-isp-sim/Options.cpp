/*
 * Builds lpc-isp-sim's Options from the command line. A tool_options table pairs each flag or
 * value option with a handler that fills in an Options field or returns a refusal message.
 * parse_options runs that table and then returns help, a usage error or the options. The helpers
 * here turn option text into words, checksum lists, forced answer codes, the boot version and
 * serial number words.
 */
#include "Options.h"

#include <vector>

namespace lpc_isp {

namespace {

using tool_options::flag;
using tool_options::parse_number;
using tool_options::Refusal;
using tool_options::split;
using tool_options::with_value;

constexpr uint64_t kMaxWord = 0xFFFFFFFFull;
constexpr uint64_t kMaxBootVersionPart = 255;
constexpr size_t kSerialNumberWords = 4;

// Any value above 0xFFFFFFFF is refused through the limit given to parse_number.
std::optional<uint32_t> word(const std::string& text) {
    auto value = parse_number(text, kMaxWord);
    if (!value) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

// N[,N...], each from 1.
bool parse_list(const std::string& text, std::set<unsigned>& values) {
    // Every comma-separated part must be a nonzero word. The set drops duplicates, so "1,1,3"
    // gives {1, 3}, and a repeated option adds to the same set.
    for (const std::string& part : split(text, ',')) {
        auto value = word(part);
        if (!value || *value == 0) return false;
        values.insert(*value);
    }
    return !values.empty();
}

// LETTER=CODE or LETTER=CODE@N
bool parse_forced(const std::string& text, Faults& faults) {
    // The letter is text[0], whatever character it is, and at least one character must follow the
    // '='.
    if (text.size() < 3 || text[1] != '=') return false;
    ForcedCode forced;
    std::string rest = text.substr(2);
    size_t at = rest.find('@');
    // Split at the first '@', so "W=19@2" gives letter W, code 19 and occurrence 2. An occurrence
    // of 0 is refused.
    if (at != std::string::npos) {
        auto occurrence = word(rest.substr(at + 1));
        if (!occurrence || *occurrence == 0) return false;
        forced.occurrence = *occurrence;
        rest = rest.substr(0, at);
    }
    auto code = word(rest);
    // A code of 0 is refused.
    if (!code || *code == 0) return false;
    forced.code = *code;
    // A later --fail for the same letter replaces the earlier one.
    faults.forced_codes[text[0]] = forced;
    return true;
}

// MAJOR.MINOR, each 0 to 255.
bool parse_boot_version(const std::string& text, ChipIdentity& identity) {
    // Exactly two dot-separated parts are needed: "4.1" gives major 4 and minor 1, while "4" and
    // "4.1.0" are refused.
    auto parts = split(text, '.');
    if (parts.size() != 2) return false;
    auto major = parse_number(parts[0], kMaxBootVersionPart);
    auto minor = parse_number(parts[1], kMaxBootVersionPart);
    if (!major || !minor) return false;
    identity.boot_major = static_cast<uint32_t>(*major);
    identity.boot_minor = static_cast<uint32_t>(*minor);
    return true;
}

// Exactly four comma-separated words are needed. On a bad word the refusal is returned, though the
// words before it may already be stored.
Refusal parse_serial_number_words(const std::string& text, ChipIdentity& identity) {
    auto parts = split(text, ',');
    if (parts.size() != kSerialNumberWords) return "four serial number words are needed";
    for (size_t w = 0; w < kSerialNumberWords; ++w) {
        auto value = word(parts[w]);
        if (!value) return "bad word " + parts[w];
        identity.serial_number[w] = *value;
    }
    return std::nullopt;
}

}  // namespace

const char* usage_text() {
    return "usage: lpc-isp-sim [options]\n"
           "Serves a simulated LPC17xx ROM boot loader on a pseudo-terminal; prints \"pty PATH\" and \"ready\".\n"
           "  --part-id N              part identification (default LPC1768, 0x26013F37)\n"
           "  --boot-version MAJOR.MINOR  boot code version (default 4.1)\n"
           "  --serial-number A,B,C,D  the four device serial number words\n"
           "  --wire-time              bytes take 10 bit times at the rate the host set on the terminal\n"
           "  --flash-timing           sector erase 100 ms, programming 1 ms per 256 bytes\n"
           "  --answer-latency-ms N    holds every answer byte N ms before it leaves\n"
           "  --silent                 never answers\n"
           "  --silent-at LETTERS      goes quiet once one of these commands arrives\n"
           "  --resend N[,N...]        answers RESEND to the nth checksum the host sends (from 1)\n"
           "  --bad-read-checksum N[,N...]  sends a wrong nth checksum of read data (from 1)\n"
           "  --fail LETTER=CODE[@N]   answers CODE to that command (only its nth use with @N)\n"
           "  --crp                    code read protection 1\n"
           "  --dump DIRECTORY         writes flash.bin, ram.bin and wire.txt there on exit\n"
           "  --exit-on-stdin-close    ends when standard input closes\n"
           "  --trace                  every line in and out on standard error\n"
           "  --help                   prints this text\n"
           "Numbers are decimal, or hexadecimal after 0x.\n";
}

// The handlers capture options and show_usage by reference and run inside read_options.
ParseResult parse_options(int argc, char** argv) {
    Options options;
    bool show_usage = false;
    tool_options::OptionTable table;
    table.options = {
        flag("--wire-time", [&] { options.wire_time = true; }),
        flag("--flash-timing", [&] { options.flash_timing = true; }),
        flag("--silent", [&] { options.faults.silent_from_start = true; }),
        flag("--crp", [&] { options.faults.code_read_protection = true; }),
        flag("--exit-on-stdin-close", [&] { options.exit_on_stdin_close = true; }),
        flag("--trace", [&] { options.trace = true; }),
        flag("--help", [&] { show_usage = true; }),
        with_value("--answer-latency-ms", [&](const std::string& text) -> Refusal {
            auto latency = word(text);
            if (!latency) return "bad latency " + text;
            options.answer_latency_ms = *latency;
            return std::nullopt;
        }),
        with_value("--part-id", [&](const std::string& text) -> Refusal {
            auto part_id = word(text);
            if (!part_id) return "bad part id " + text;
            options.identity.part_id = *part_id;
            return std::nullopt;
        }),
        with_value("--boot-version", [&](const std::string& text) -> Refusal {
            if (!parse_boot_version(text, options.identity)) return "bad boot version " + text;
            return std::nullopt;
        }),
        with_value("--serial-number",
                   [&](const std::string& text) { return parse_serial_number_words(text, options.identity); }),
        with_value("--silent-at", [&](const std::string& text) -> Refusal {
            // Every character is taken as a command letter, with no check.
            for (char letter : text) options.faults.silent_from_command.insert(letter);
            return std::nullopt;
        }),
        with_value("--resend", [&](const std::string& text) -> Refusal {
            if (!parse_list(text, options.faults.resend_checksums)) return "bad checksum list " + text;
            return std::nullopt;
        }),
        with_value("--bad-read-checksum", [&](const std::string& text) -> Refusal {
            if (!parse_list(text, options.faults.bad_read_checksums)) return "bad checksum list " + text;
            return std::nullopt;
        }),
        with_value("--fail", [&](const std::string& text) -> Refusal {
            if (!parse_forced(text, options.faults)) return "bad forced code " + text;
            return std::nullopt;
        }),
        with_value("--dump", [&](const std::string& text) -> Refusal {
            options.dump_directory = text;
            return std::nullopt;
        }),
    };
    const tool_options::Reading reading = tool_options::read_options(table, argc, argv);
    // --help takes precedence over a refusal or a stray argument.
    if (show_usage) return tool_options::ShowUsage{};
    if (reading.refusal) return tool_options::UsageError{*reading.refusal};
    // Positional arguments are refused, and the message names the first one.
    if (!reading.rest.empty()) return tool_options::UsageError{"unexpected argument " + reading.rest.front()};
    return options;
}

}  // namespace lpc_isp
