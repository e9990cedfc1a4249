#include "BootRomOptions.h"

#include <cerrno>
#include <cstdlib>

namespace imx_boot_rom {

namespace {

std::optional<unsigned long> parse_number(const char* text, unsigned long maximum) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || value > maximum) return std::nullopt;
    return value;
}

}  // namespace

SettingMatch take_boot_rom_setting(int argc, char** argv, int& index, BootRomSettings& settings, std::string& error) {
    const std::string argument = argv[index];
    const char* value = index + 1 < argc ? argv[index + 1] : nullptr;
    auto word = [&](uint32_t& target) {
        const std::optional<unsigned long> number = parse_number(value, 0xFFFFFFFFul);
        if (!number) {
            error = argument + " needs a 32-bit number (0x... for hexadecimal)";
            return SettingMatch::Invalid;
        }
        target = static_cast<uint32_t>(*number);
        ++index;
        return SettingMatch::Taken;
    };
    if (argument == "--hab-closed") {
        settings.hab_closed = true;
        return SettingMatch::Taken;
    }
    if (argument == "--silent") {
        settings.faults.silent = true;
        return SettingMatch::Taken;
    }
    if (argument == "--cfg0") return word(settings.cfg0);
    if (argument == "--cfg1") return word(settings.cfg1);
    if (argument == "--final-status") {
        uint32_t status = 0;
        const SettingMatch match = word(status);
        if (match == SettingMatch::Taken) settings.faults.final_status = status;
        return match;
    }
    if (argument == "--talk-after-data") {
        uint32_t bytes = 0;
        const SettingMatch match = word(bytes);
        if (match == SettingMatch::Taken) settings.faults.talk_after_data_bytes = bytes;
        return match;
    }
    return SettingMatch::NotASetting;
}

ParseResult parse_boot_rom_options(int argc, char** argv) {
    BootRomOptions options;
    bool pty = false;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        std::string error;
        const SettingMatch match = take_boot_rom_setting(argc, argv, index, options.settings, error);
        if (match == SettingMatch::Invalid) return UsageError{error};
        if (match == SettingMatch::Taken) continue;
        if (argument == "--help") return ShowUsage{};
        if (argument == "--pty") {
            pty = true;
        } else if (argument == "--wire-time") {
            options.wire_time = true;
        } else if (argument == "--dump") {
            if (index + 1 >= argc || *argv[index + 1] == '\0') return UsageError{"--dump needs a file name"};
            options.dump = argv[++index];
        } else if (argument == "--exit-on-stdin-close") {
            options.exit_on_stdin_close = true;
        } else {
            return UsageError{"unknown option " + argument};
        }
    }
    if (!pty) return UsageError{"--pty is the only transport and must be given"};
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
           "\n"
           "After a jump into loaded memory the ROM is silent and prints \"jump ADDRESS\".\n";
}

}  // namespace imx_boot_rom
