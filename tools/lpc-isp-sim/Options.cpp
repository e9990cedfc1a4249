#include "Options.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace lpc_isp {

namespace {

bool parse_unsigned(const std::string& text, uint32_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFull || text[0] == '-') return false;
    value = static_cast<uint32_t>(parsed);
    return true;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) parts.push_back(part);
    return parts;
}

bool parse_list(const std::string& text, std::set<unsigned>& values) {
    for (const std::string& part : split(text, ',')) {
        uint32_t value = 0;
        if (!parse_unsigned(part, value) || value == 0) return false;
        values.insert(value);
    }
    return !values.empty();
}

// LETTER=CODE or LETTER=CODE@N
bool parse_forced(const std::string& text, Faults& faults) {
    if (text.size() < 3 || text[1] != '=') return false;
    ForcedCode forced;
    std::string rest = text.substr(2);
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        uint32_t occurrence = 0;
        if (!parse_unsigned(rest.substr(at + 1), occurrence) || occurrence == 0) return false;
        forced.occurrence = occurrence;
        rest = rest.substr(0, at);
    }
    uint32_t code = 0;
    if (!parse_unsigned(rest, code) || code == 0) return false;
    forced.code = code;
    faults.forced_codes[text[0]] = forced;
    return true;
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
           "  --trace                  every line in and out on standard error\n";
}

std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = option + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        if (option == "--wire-time") {
            options.wire_time = true;
        } else if (option == "--flash-timing") {
            options.flash_timing = true;
        } else if (option == "--silent") {
            options.faults.silent_from_start = true;
        } else if (option == "--crp") {
            options.faults.code_read_protection = true;
        } else if (option == "--exit-on-stdin-close") {
            options.exit_on_stdin_close = true;
        } else if (option == "--trace") {
            options.trace = true;
        } else if (option == "--answer-latency-ms") {
            if (!value(text)) return std::nullopt;
            if (!parse_unsigned(text, options.answer_latency_ms)) error = "bad latency " + text;
        } else if (option == "--part-id") {
            if (!value(text)) return std::nullopt;
            if (!parse_unsigned(text, options.identity.part_id)) error = "bad part id " + text;
        } else if (option == "--boot-version") {
            if (!value(text)) return std::nullopt;
            auto parts = split(text, '.');
            uint32_t major = 0, minor = 0;
            if (parts.size() != 2 || !parse_unsigned(parts[0], major) || !parse_unsigned(parts[1], minor) ||
                major > 255 || minor > 255) {
                error = "bad boot version " + text;
            }
            options.identity.boot_major = major;
            options.identity.boot_minor = minor;
        } else if (option == "--serial-number") {
            if (!value(text)) return std::nullopt;
            auto parts = split(text, ',');
            if (parts.size() != 4) error = "four serial number words are needed";
            for (size_t w = 0; w < parts.size() && w < 4; ++w) {
                if (!parse_unsigned(parts[w], options.identity.serial_number[w])) error = "bad word " + parts[w];
            }
        } else if (option == "--silent-at") {
            if (!value(text)) return std::nullopt;
            for (char letter : text) options.faults.silent_from_command.insert(letter);
        } else if (option == "--resend") {
            if (!value(text)) return std::nullopt;
            if (!parse_list(text, options.faults.resend_checksums)) error = "bad checksum list " + text;
        } else if (option == "--bad-read-checksum") {
            if (!value(text)) return std::nullopt;
            if (!parse_list(text, options.faults.bad_read_checksums)) error = "bad checksum list " + text;
        } else if (option == "--fail") {
            if (!value(text)) return std::nullopt;
            if (!parse_forced(text, options.faults)) error = "bad forced code " + text;
        } else if (option == "--dump") {
            if (!value(options.dump_directory)) return std::nullopt;
        } else {
            error = "unknown option " + option;
        }
        if (!error.empty()) return std::nullopt;
    }
    return options;
}

}  // namespace lpc_isp
