#include "LauncherOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "BootRomOptions.h"

namespace usb_testbed {

namespace {

// Options of the virtual-module program that describe how it is served, not the module: the bus
// serves it, and --module names its serial number.
constexpr const char* kTransportOptions[] = {
    "--serial", "--tcp", "--pty", "--discovery", "--trace", "--exit-on-stdin-close", "--help",
};

std::optional<unsigned long> parse_number(const std::string& text, int base, unsigned long maximum) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || value > maximum) return std::nullopt;
    return value;
}

// "--name=TEXT" names the option "--name".
std::string option_name(const std::string& argument) { return argument.substr(0, argument.find('=')); }

}  // namespace

ParseResult parse_launch_options(int argc, char** argv) {
    LaunchOptions options;
    int index = 1;
    auto next_value = [&]() -> std::optional<std::string> {
        if (index + 1 >= argc) return std::nullopt;
        return std::string(argv[++index]);
    };
    bool program_follows = false;
    bool describing_boot_rom = false;
    for (; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--") {
            program_follows = true;
            ++index;
            break;
        }
        if (argument == "--help") return ShowUsage{};
        if (argument == "--trace") {
            options.trace = true;
            continue;
        }
        if (argument == "--module") {
            const std::optional<std::string> text = next_value();
            const std::optional<unsigned long> serial = text ? parse_number(*text, 16, 0xFFFFFFFFul) : std::nullopt;
            if (!serial || *serial == 0 || text->size() > 8) {
                return UsageError{"--module needs a serial number of 1 to 8 hexadecimal digits, not 0"};
            }
            describing_boot_rom = false;
            options.modules.push_back(ModuleSpec{});
            options.modules.back().serial_number = static_cast<uint32_t>(*serial);
            continue;
        }
        if (argument == "--imx-boot-rom") {
            if (options.boot_rom) return UsageError{"one --imx-boot-rom per bus"};
            options.boot_rom.emplace();
            options.boot_rom->liveloader.serial_number = kLiveloaderSerialNumber;
            describing_boot_rom = true;
            continue;
        }
        if (!describing_boot_rom && options.modules.empty()) {
            return UsageError{argument.rfind("--", 0) == 0 ? argument + " describes a module: put it after --module"
                                                          : "put -- before the program to run"};
        }
        if (describing_boot_rom) {
            BootRomSpec& rom = *options.boot_rom;
            std::string error;
            const imx_boot_rom::SettingMatch match = imx_boot_rom::take_boot_rom_setting(argc, argv, index, rom.settings, error);
            if (match == imx_boot_rom::SettingMatch::Invalid) return UsageError{error};
            if (match == imx_boot_rom::SettingMatch::Taken) continue;
            if (argument == "--rom-dump") {
                const std::optional<std::string> path = next_value();
                if (!path || path->empty()) return UsageError{"--rom-dump needs a file name"};
                rom.rom_dump = *path;
                continue;
            }
            if (argument == "--liveloader-delay-ms") {
                const std::optional<std::string> text = next_value();
                const std::optional<unsigned long> delay = text ? parse_number(*text, 10, 600000) : std::nullopt;
                if (!delay) return UsageError{"--liveloader-delay-ms needs milliseconds, at most 600000"};
                rom.liveloader_delay = std::chrono::milliseconds(*delay);
                continue;
            }
        }
        ModuleSpec& module = describing_boot_rom ? options.boot_rom->liveloader : options.modules.back();
        if (argument == "--product-id") {
            const std::optional<std::string> text = next_value();
            const std::optional<unsigned long> product = text ? parse_number(*text, 0, 0xFFFF) : std::nullopt;
            if (!product) return UsageError{"--product-id needs a number from 0 to 0xFFFF"};
            module.product_id = static_cast<uint16_t>(*product);
        } else if (argument == "--serial-string") {
            const std::optional<std::string> text = next_value();
            if (!text) return UsageError{"--serial-string needs a text"};
            module.serial_text = *text;
        } else if (argument == "--busy") {
            module.faults.refuse_claim_as_busy = true;
        } else if (argument == "--echo") {
            module.echo = true;
        } else if (argument == "--dump-flash") {
            const std::optional<std::string> path = next_value();
            if (!path || path->empty()) return UsageError{"--dump-flash needs a file name"};
            module.dump_flash = *path;
        } else {
            for (const char* transport : kTransportOptions) {
                if (option_name(argument) == transport) return UsageError{argument + " is not for a module on the bus"};
            }
            module.module_arguments.push_back(argument);
        }
    }
    if (!program_follows) return UsageError{"put -- before the program to run"};
    if (options.boot_rom) {
        // Unless told otherwise, the liveloader reports the ROM's unique-id fuses as its id.
        char words[64];
        std::snprintf(words, sizeof words, "0x%08X,0x%08X,0,0", options.boot_rom->settings.cfg0, options.boot_rom->settings.cfg1);
        std::vector<std::string>& arguments = options.boot_rom->liveloader.module_arguments;
        arguments.insert(arguments.begin(), {"--unique-id", words});
    }
    for (; index < argc; ++index) options.command.emplace_back(argv[index]);
    if (options.command.empty()) return UsageError{"no program to run"};
    return options;
}

const char* launcher_usage_text() {
    return "Usage: usb-testbed [--trace] [--module SERIAL [MODULE OPTION]...]...\n"
           "                  [--imx-boot-rom [BOOT ROM OPTION]...] -- PROGRAM [ARGUMENT]...\n"
           "Runs PROGRAM on an emulated USB bus that holds the virtual modules described before it.\n"
           "\n"
           "  --module SERIAL          a module with this serial number (hexadecimal)\n"
           "  --trace                  print every packet of every module on standard error\n"
           "  --help                   print this text\n"
           "Module options (for the last --module):\n"
           "  --product-id N           report this USB product ID instead of the model code\n"
           "  --serial-string TEXT     report this USB serial string instead of SERIAL as %08X\n"
           "  --busy                   refuse every claim of the link interface as busy\n"
           "  --dump-flash FILE        write the module's memory to FILE after every restart and\n"
           "                           at the end, as virtual-module does\n"
           "  --echo                   send every byte back instead of answering as a module\n"
           "  --imx-boot-rom           a simulated i.MX RT1050 boot ROM, HID device 1FC9:0130 (one\n"
           "                           per bus); after a jump into a loader it holds it leaves the\n"
           "                           bus and the liveloader, module EBEBEBFF, comes on\n"
           "Boot ROM options (after --imx-boot-rom):\n"
           "  --hab-closed             security configuration closed (default open)\n"
           "  --cfg0 N, --cfg1 N       the unique-id fuse words at 0x401F4410 and 0x401F4420\n"
           "  --silent                 answer nothing\n"
           "  --final-status N         end every file with this status instead of 0x88888888\n"
           "  --talk-after-data N      report an error once N bytes of a file have arrived\n"
           "  --rom-dump FILE          what was loaded where (and the jump), after the jump and\n"
           "                           at the end\n"
           "  --liveloader-delay-ms N  how long after the jump the liveloader appears (default 500)\n"
           "  --unique-id W0,W1,W2,W3  the liveloader's option 39 words (word 3 - j at sub-index j;\n"
           "                           default CFG0,CFG1,0,0)\n"
           "  any module option: for the liveloader (--dump-flash, --restart-ms, --model, ...)\n"
           "  any other option of virtual-module that describes the module: --model, --address,\n"
           "  --firmware-version, --build, --name, --heartbeat-ms, --restart-ms, --routed,\n"
           "  the loader's settings and the fault switches\n"
           "\n"
           "Exit status: PROGRAM's; 2 for a bad command line, 125 when the bus cannot be set up,\n"
           "126 when PROGRAM cannot be run, 127 when it is not found.\n";
}

}  // namespace usb_testbed
