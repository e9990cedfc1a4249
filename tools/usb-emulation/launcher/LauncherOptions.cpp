/*
 * Parses the usb-testbed command line into LaunchOptions. Arguments are read in order against an
 * option table. A Description tracks which module they describe, the last --module or, once
 * --imx-boot-rom appears, the liveloader, so module options, boot ROM options and unrecognised
 * arguments land on that one. Unrecognised arguments go on to the virtual module's own parser,
 * except the transport options the bus stands in for. A program after -- is then required, and the
 * boot ROM's fuse words become the liveloader's default unique id.
 */
#include "LauncherOptions.h"

#include <cstdio>
#include <functional>

#include "BootRomOptions.h"

namespace usb_testbed {

namespace {

using tool_options::flag;
using tool_options::Option;
using tool_options::Refusal;
using tool_options::UsageError;
using tool_options::with_value;

// Options of the virtual-module program that describe how it is served, not the module: the bus
// serves it, and --module names its serial number. (Its --trace and --help are the launcher's.)
constexpr const char* kTransportOptions[] = {"--serial", "--tcp", "--pty", "--discovery", "--exit-on-stdin-close"};
constexpr uint64_t kMaxProductId = 0xFFFF;
// At most ten minutes.
constexpr uint64_t kMaxLiveloaderDelayMs = 600000;

// "--name=TEXT" names the option "--name".
std::string option_name(const std::string& argument) { return argument.substr(0, argument.find('=')); }

// What the command line has described so far: modules, then perhaps the boot ROM, each option
// going to the last one named.
class Description {
public:
    // Holds a reference, so it must not outlive the options it fills.
    explicit Description(LaunchOptions& options) : options_(options) {}

    // A serial of 0 is refused. A new module ends any boot ROM description, so the options after
    // it go to this module.
    Refusal add_module(const std::string& text) {
        const std::optional<uint32_t> serial = tool_options::parse_serial_number(text);
        if (!serial || *serial == 0) return "--module needs a serial number of 1 to 8 hexadecimal digits, not 0";
        describing_boot_rom_ = false;
        options_.modules.push_back(ModuleSpec{});
        options_.modules.back().serial_number = *serial;
        return std::nullopt;
    }

    // A second --imx-boot-rom is refused. The liveloader is given its fixed serial number here,
    // because --module is not used to describe it.
    Refusal add_boot_rom() {
        if (options_.boot_rom) return "one --imx-boot-rom per bus";
        options_.boot_rom.emplace();
        options_.boot_rom->liveloader.serial_number = kLiveloaderSerialNumber;
        describing_boot_rom_ = true;
        return std::nullopt;
    }

    bool describing_boot_rom() const { return describing_boot_rom_; }
    BootRomSpec& boot_rom() { return *options_.boot_rom; }

    // The module the argument describes: the last --module's, or the liveloader after
    // --imx-boot-rom; none before either.
    ModuleSpec* module() {
        // While the boot ROM is being described, the liveloader takes precedence over any earlier
        // --module.
        if (describing_boot_rom_) return &options_.boot_rom->liveloader;
        return options_.modules.empty() ? nullptr : &options_.modules.back();
    }

    // An option of a module, taken by `take` for the module it describes.
    Option module_option(const std::string& name, bool takes_value,
                         std::function<Refusal(ModuleSpec&, const std::string&)> take) {
        // The name and handler are captured by value because the Option outlives this call. `this`
        // is captured too, so the Description must outlive the option table.
        return Option{name, takes_value, [this, name, take](const std::string& value) -> Refusal {
                          ModuleSpec* described = module();
                          if (described == nullptr) return name + " describes a module: put it after --module";
                          return take(*described, value);
                      }};
    }

    // An option of the boot ROM; after a --module it is the module's own, for its parser to judge.
    Option boot_rom_option(Option option) {
        // Wraps the original handler. Only while the boot ROM is being described does it run,
        // which also keeps --rom-dump and --liveloader-delay-ms from touching a boot ROM that does
        // not exist. After a --module, the option and its value are passed on verbatim, so "--cfg0
        // 0x10" is appended as "--cfg0" and "0x10".
        option.take = [this, name = option.name, takes_value = option.takes_value,
                       take = option.take](const std::string& value) -> Refusal {
            if (describing_boot_rom_) return take(value);
            ModuleSpec* described = module();
            if (described == nullptr) return name + " describes a module: put it after --module";
            described->module_arguments.push_back(name);
            if (takes_value) described->module_arguments.push_back(value);
            return std::nullopt;
        };
        return option;
    }

    // Any other argument is the virtual module's, for its own parser to check.
    Refusal module_argument(const std::string& argument) {
        // Before any module, an argument starting with "--" is told to follow --module, and any
        // other text is taken as a program that lacks the -- before it.
        ModuleSpec* described = module();
        if (described == nullptr) {
            return argument.rfind("--", 0) == 0 ? argument + " describes a module: put it after --module"
                                                : "put -- before the program to run";
        }
        // Compares only the part before '=', so "--tcp=5000" is refused as well as "--tcp".
        for (const char* transport : kTransportOptions) {
            if (option_name(argument) == transport) return argument + " is not for a module on the bus";
        }
        described->module_arguments.push_back(argument);
        return std::nullopt;
    }

private:
    LaunchOptions& options_;
    bool describing_boot_rom_ = false;
};

}  // namespace

// The boot ROM's own setting options write into rom_settings, which is copied into the boot ROM
// spec only after every argument has been read.
ParseResult parse_launch_options(int argc, char** argv) {
    LaunchOptions options;
    Description description(options);
    imx_boot_rom::BootRomSettings rom_settings;
    bool show_usage = false;

    tool_options::OptionTable table;
    table.options = {
        flag("--help", [&] { show_usage = true; }),
        flag("--trace", [&] { options.trace = true; }),
        with_value("--module", [&](const std::string& text) { return description.add_module(text); }),
        Option{"--imx-boot-rom", false, [&](const std::string&) { return description.add_boot_rom(); }},
        description.module_option("--product-id", true, [](ModuleSpec& module, const std::string& text) -> Refusal {
            const std::optional<uint64_t> product = tool_options::parse_number(text, kMaxProductId);
            if (!product) return "--product-id needs a number from 0 to 0xFFFF";
            module.product_id = static_cast<uint16_t>(*product);
            return std::nullopt;
        }),
        description.module_option("--serial-string", true, [](ModuleSpec& module, const std::string& text) -> Refusal {
            module.serial_text = text;
            return std::nullopt;
        }),
        description.module_option("--busy", false, [](ModuleSpec& module, const std::string&) -> Refusal {
            module.faults.refuse_claim_as_busy = true;
            return std::nullopt;
        }),
        description.module_option("--echo", false, [](ModuleSpec& module, const std::string&) -> Refusal {
            module.echo = true;
            return std::nullopt;
        }),
        description.module_option("--dump-flash", true, [](ModuleSpec& module, const std::string& path) -> Refusal {
            if (path.empty()) return "--dump-flash needs a file name";
            module.dump_flash = path;
            return std::nullopt;
        }),
    };
    std::vector<Option> boot_rom_options = imx_boot_rom::boot_rom_setting_options(rom_settings);
    boot_rom_options.push_back(with_value("--rom-dump", [&](const std::string& path) -> Refusal {
        if (path.empty()) return "--rom-dump needs a file name";
        description.boot_rom().rom_dump = path;
        return std::nullopt;
    }));
    boot_rom_options.push_back(with_value("--liveloader-delay-ms", [&](const std::string& text) -> Refusal {
        const std::optional<uint64_t> delay = tool_options::parse_number(text, kMaxLiveloaderDelayMs);
        if (!delay) return "--liveloader-delay-ms needs milliseconds, at most 600000";
        description.boot_rom().liveloader_delay = std::chrono::milliseconds(*delay);
        return std::nullopt;
    }));
    for (Option& option : boot_rom_options) table.options.push_back(description.boot_rom_option(std::move(option)));
    table.other = [&](const std::string& argument) { return description.module_argument(argument); };

    tool_options::Reading reading = tool_options::read_options(table, argc, argv);
    // --help wins over any refusal the reading produced.
    if (show_usage) return tool_options::ShowUsage{};
    if (reading.refusal) return UsageError{*reading.refusal};
    // Reading must have stopped at --; otherwise the program's arguments would have been taken for
    // options.
    if (!reading.ended_at_double_dash) return UsageError{"put -- before the program to run"};
    if (options.boot_rom) {
        options.boot_rom->settings = rom_settings;
        // Unless told otherwise, the liveloader reports the ROM's unique-id fuses as its id.
        char words[64];
        // With cfg0 0x12 and cfg1 0, this gives "0x00000012,0x00000000,0,0"; 64 bytes leaves ample
        // room.
        std::snprintf(words, sizeof words, "0x%08X,0x%08X,0,0", rom_settings.cfg0, rom_settings.cfg1);
        std::vector<std::string>& arguments = options.boot_rom->liveloader.module_arguments;
        // Inserted at the front, so any --unique-id given after --imx-boot-rom comes later in the
        // liveloader's arguments.
        arguments.insert(arguments.begin(), {"--unique-id", words});
    }
    options.command = std::move(reading.rest);
    if (options.command.empty()) return UsageError{"no program to run"};
    return options;
}

// Exit statuses listed here are produced by the launcher, not by this parser, which only reports
// usage errors and the help request.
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
           "Numbers are decimal, or hexadecimal after 0x.\n"
           "Exit status: PROGRAM's; 2 for a bad command line, 125 when the bus cannot be set up,\n"
           "126 when PROGRAM cannot be run, 127 when it is not found.\n";
}

}  // namespace usb_testbed
