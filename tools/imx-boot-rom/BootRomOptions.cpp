/*
 * Turns the imx-boot-rom command line into options or a usage outcome. The setting options write
 * straight into a BootRomSettings through captured references, and parse_boot_rom_options adds its
 * own flags that write into locals of the same call. It reads argv once, then decides in a fixed
 * order: help, then a refused option, then leftover arguments, then a missing --pty. Word options
 * take any number parse_number accepts up to 0xFFFFFFFF.
 */
#include "BootRomOptions.h"

#include <functional>

namespace imx_boot_rom {

namespace {

using tool_options::flag;
using tool_options::Refusal;
using tool_options::with_value;

// Bound passed to parse_number so a word option never holds more than 32 bits: 0x100000000 is
// refused rather than wrapping to 0.
constexpr uint64_t kMaxWord = 0xFFFFFFFFull;

// An option whose value is a 32-bit word, handed to `store`.
tool_options::Option word_option(const std::string& name, std::function<void(uint32_t)> store) {
    // name and store are captured by value because the lambda runs later, inside read_options,
    // after word_option has returned.
    return with_value(name, [name, store](const std::string& text) -> Refusal {
        const std::optional<uint64_t> number = tool_options::parse_number(text, kMaxWord);
        if (!number) return name + " needs a 32-bit number (0x... for hexadecimal)";
        // The cast drops no bits, since the parse already capped the value at kMaxWord.
        store(static_cast<uint32_t>(*number));
        return std::nullopt;
    });
}

}  // namespace

// Every lambda captures settings by reference, so settings must outlive any use of the returned
// options.
std::vector<tool_options::Option> boot_rom_setting_options(BootRomSettings& settings) {
    return {
        flag("--hab-closed", [&settings] { settings.hab_closed = true; }),
        flag("--silent", [&settings] { settings.faults.silent = true; }),
        word_option("--cfg0", [&settings](uint32_t word) { settings.cfg0 = word; }),
        word_option("--cfg1", [&settings](uint32_t word) { settings.cfg1 = word; }),
        word_option("--final-status", [&settings](uint32_t status) { settings.faults.final_status = status; }),
        word_option("--talk-after-data",
                    [&settings](uint32_t bytes) { settings.faults.talk_after_data_bytes = bytes; }),
    };
}

ParseResult parse_boot_rom_options(int argc, char** argv) {
    BootRomOptions options;
    bool pty = false;
    bool show_usage = false;
    tool_options::OptionTable table;
    table.options = boot_rom_setting_options(options.settings);
    table.options.insert(table.options.end(), {
        flag("--help", [&] { show_usage = true; }),
        flag("--pty", [&] { pty = true; }),
        flag("--wire-time", [&] { options.wire_time = true; }),
        with_value("--dump", [&](const std::string& path) -> Refusal {
            // An empty value is refused because a set dump means a file is written after a jump
            // and at the end, and an empty name gives no file.
            if (path.empty()) return "--dump needs a file name";
            options.dump = path;
            return std::nullopt;
        }),
        flag("--exit-on-stdin-close", [&] { options.exit_on_stdin_close = true; }),
    });
    const tool_options::Reading reading = tool_options::read_options(table, argc, argv);
    // show_usage is checked before the refusal, so once --help has been read it takes precedence
    // over a bad option or a stray argument.
    if (show_usage) return tool_options::ShowUsage{};
    if (reading.refusal) return tool_options::UsageError{*reading.refusal};
    // Only the first leftover argument is named: "--pty foo bar" reports "unexpected argument
    // foo".
    if (!reading.rest.empty()) return tool_options::UsageError{"unexpected argument " + reading.rest.front()};
    // Checked last, so an empty command line gets this message rather than any other.
    if (!pty) return tool_options::UsageError{"--pty is the only transport and must be given"};
    return options;
}

const char* boot_rom_usage_text() {
    return "Usage: imx-boot-rom --pty [OPTION]...\n"
           "A simulated i.MX RT1050 boot ROM in serial download mode on a pseudo-terminal (its UART).\n"
           "Prints \"pty PATH\" and \"ready\", then serves until SIGTERM or SIGINT.\n"
           "\n"
           "  --pty                    serve on a new pseudo-terminal\n"
           "  --wire-time              move bytes at 115200 baud (10 bits a byte) both ways\n"
           "  --hab-closed             report the security configuration as closed (0x12343412),\n"
           "                           not open (0x56787856)\n"
           "  --cfg0 N, --cfg1 N       the unique-id fuse words at 0x401F4410 and 0x401F4420\n"
           "  --silent                 answer nothing\n"
           "  --final-status N         end every file with this status instead of 0x88888888\n"
           "  --talk-after-data N      report an error once N bytes of a file have arrived\n"
           "  --dump FILE              write what was loaded where (and the jump) after a jump\n"
           "                           and at the end\n"
           "  --exit-on-stdin-close    end when standard input closes\n"
           "  --help                   print this text\n"
           "Numbers are decimal, or hexadecimal after 0x.\n"
           "\n"
           "After a jump into loaded memory the ROM is silent and prints \"jump ADDRESS\".\n";
}

}  // namespace imx_boot_rom
