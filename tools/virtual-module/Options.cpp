/*
 * Turns the virtual-module command line into an Options value or a usage error. Every identity
 * option goes through set_identity_value, both as a top-level option (its table entry is generated
 * from kIdentityOptions) and as a KEY=VALUE item of --routed, which routed_identity splits. Every
 * other option is a closure that checks its value and writes straight into the Options being
 * built. read_options drives the table. Only after it finishes do the checks that span several
 * options run: help first, then refusals, stray arguments, a missing transport, discovery without
 * TCP and clashing routed addresses.
 */
#include "Options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "ToolOptions.h"
#include "FirmwareVersion.h"

namespace virtual_module {

namespace {

using tool_options::parse_number;

// Module addresses are even numbers in this range. set_identity_value bounds the parse at the
// highest address, then rejects anything lower than the lowest or odd: 3 and 0 are refused, 254 is
// taken.
constexpr unsigned kLowestModuleAddress = 2;
constexpr unsigned kHighestModuleAddress = 254;
// 24 × 60 × 60 × 1000 = 86,400,000 ms. This is the upper bound for every millisecond option here,
// from heartbeats to freezes.
constexpr unsigned long long kMaxMilliseconds = 24ull * 60 * 60 * 1000;  // a day is plenty for any wait
// Separates --routed items and also the four --unique-id words.
constexpr char kRoutedSeparator = ',';
// Because the name's value takes the rest of the argument, name must be the last item. In
// "address=4,serial=1,name=A,B" the name becomes "A,B" and no further key is read.
constexpr const char* kRoutedNameKey = "name";  // its value runs to the end, commas and all

// The options that describe the module itself; a module behind a router takes them in --routed.
const char* const kIdentityOptions[] = {"serial", "model", "address", "firmware-version", "build", "build-in-flash",
                                        "name", "heartbeat-ms", "protocol-features", "load-base", "block-size",
                                        "restart-on-load", "loader-serial", "restart-ms", "unique-id"};
// The only identity option that takes no value. The generated table entry marks every other
// identity option as needing one, and set_identity_value refuses any non-empty value for this one.
constexpr const char* kValuelessIdentityOption = "restart-on-load";

// The identity settings a module behind a router may be given in --routed (heartbeats belong to
// the router's link, so they are not among them).
const char* const kRoutedKeys[] = {"address", "serial", "model", "firmware-version", "build", "name",
                                   "protocol-features", "load-base", "block-size", "restart-on-load",
                                   "loader-serial", "restart-ms"};

// Returned as is by usage_text. The ranges it states for the options are the ones the parsers
// below check.
const char kUsage[] =
    "Usage: virtual-module [OPTION]...\n"
    "Simulates one instrument module and serves it over TCP and/or a pseudo-terminal.\n"
    "\n"
    "Identity:\n"
    "  --serial HEX              serial number, up to 8 hexadecimal digits (default 4E560001)\n"
    "  --model N                 model code, 0 to 255 (default 19)\n"
    "  --address N               module address, even, 2 to 254 (default 2)\n"
    "  --firmware-version V      MAJOR.MINOR.PATCH, packed in the layout its version calls for,\n"
    "                            or an already packed word 0xXXXXXXXX (default 2.15.3)\n"
    "  --build N                 build number (default 1)\n"
    "  --build-in-flash ADDRESS  after a reboot into firmware written there, report the build\n"
    "                            number the firmware keeps at ADDRESS (a little-endian word)\n"
    "  --name TEXT               device name, at most 128 bytes (default \"Virtual Module\")\n"
    "  --heartbeat-ms N          heartbeat interval in milliseconds, 0 for none (default 1000)\n"
    "  --protocol-features N     value of the protocol-features option; bit 31: pooled packets (default 0)\n"
    "\n"
    "Loader and restarts:\n"
    "  --load-base N             load base answered to the upgrade INIT (default 0x10000)\n"
    "  --block-size N            block size answered to PREPARE, 0 to 65535 (default 1024)\n"
    "  --restart-on-load         the upgrade LOAD restarts the module into the new loader\n"
    "  --loader-serial HEX       the serial number a loader started by LOAD answers as\n"
    "                            (default: the module's own)\n"
    "  --restart-ms N            how long a restart keeps the module away (default 0)\n"
    "  --unique-id W0,W1,W2,W3   the chip's unique id words (fingerprint order) that the system\n"
    "                            entity's option 39 answers, word 3 - j at sub-index j\n"
    "  --close-on-restart clean|reset\n"
    "                            how a restart ends the TCP connections: a clean close (the\n"
    "                            default) or a reset\n"
    "\n"
    "Router:\n"
    "  --routed KEY=VALUE,...    a module behind this one on its I2C bus; repeatable. Keys:\n"
    "                            address and serial (both needed), model, firmware-version,\n"
    "                            build, protocol-features, load-base, block-size, loader-serial,\n"
    "                            restart-ms, restart-on-load (no value), and name, which comes\n"
    "                            last and runs to the end of the argument\n"
    "\n"
    "Transports (at least one of --tcp and --pty):\n"
    "  --tcp ADDRESS:PORT        listen on this IPv4 address and port; port 0 picks a free one\n"
    "  --pty                     create a pseudo-terminal\n"
    "  --discovery INTERFACE     answer Ethernet discovery requests arriving on this interface\n"
    "                            (a name or an IPv4 address); needs --tcp\n"
    "\n"
    "Faults and diagnostics:\n"
    "  --trace                   print every packet in and out on standard error\n"
    "  --silent-sync             do not answer sync requests or address queries\n"
    "  --reply-delay-ms N        hold every answer N milliseconds\n"
    "  --drop-after N            end a connection when its Nth packet arrives, unanswered\n"
    "  --drop-at-data-packet N   end the link when the module's Nth upgrade data packet arrives,\n"
    "                            unanswered; once\n"
    "  --drop-at-load            end the link when the first upgrade LOAD arrives, unanswered\n"
    "                            and not acted on\n"
    "  --close-on-drop clean|reset\n"
    "                            how a link ended by a fault switch closes over TCP (default clean)\n"
    "  --away-after-drop-ms N    after such a drop, take no new link for N milliseconds (TCP: the\n"
    "                            listener closes; USB: the module stays off the bus)\n"
    "  --freeze-at-data-packet N freeze when the module's Nth upgrade data packet arrives: answer\n"
    "                            nothing (heartbeats neither) for --freeze-ms, then everything; once\n"
    "  --freeze-ms N             how long the freeze lasts (default 2000)\n"
    "  --ignore-reboot           do not act on the upgrade REBOOT: no restart, links stay up\n"
    "  --wrong-sum once|always   answer the upgrade SUM with a wrong sum\n"
    "  --short-ack-once          acknowledge one upgrade DATA packet short, keeping none of it\n"
    "  --prepare-status N        answer every upgrade PREPARE with this error status, 1 to 255\n"
    "  --never-back-after load|reboot\n"
    "                            a restart by the upgrade LOAD or REBOOT is for good\n"
    "  --dump-flash FILE         write the modules' flash and started loaders to FILE after\n"
    "                            every restart and at the end\n"
    "  --exit-on-stdin-close     stop when standard input reaches its end\n"
    "  --help                    print this text\n"
    "\n"
    "Standard output, one line each, flushed, in this order:\n"
    "  tcp ADDRESS PORT          the TCP endpoint listened on\n"
    "  pty PATH                  the pseudo-terminal's device path\n"
    "  discovery INTERFACE PORT  the interface and UDP port of the discovery answer\n"
    "  ready                     every transport is up\n"
    "SIGTERM and SIGINT stop the module; the exit status is then 0.\n";

std::optional<TcpEndpoint> tcp_endpoint(const std::string& text) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    TcpEndpoint endpoint{text.substr(0, colon), 0};
    in_addr parsed{};
    if (inet_pton(AF_INET, endpoint.address.c_str(), &parsed) != 1) return std::nullopt;
    auto port = parse_number(text.substr(colon + 1), std::numeric_limits<uint16_t>::max());
    if (!port) return std::nullopt;
    endpoint.port = static_cast<uint16_t>(*port);
    return endpoint;
}

// Maps the two words --never-back-after accepts to a restart reason. Anything else yields nothing,
// and the caller refuses it.
std::optional<RestartReason> restart_reason(const std::string& text) {
    if (text == "load") return RestartReason::LoaderStarted;
    if (text == "reboot") return RestartReason::Rebooted;
    return std::nullopt;
}

// For example, invalid("model", "300", "0 to 255") produces: invalid value for --model: "300" (0
// to 255).
UsageError invalid(const std::string& option, const std::string& value, const std::string& expected) {
    return UsageError{"invalid value for --" + option + ": \"" + value + "\" (" + expected + ")"};
}

// Sets one identity value by its option name. The description of what was expected when the value
// does not fit; none when it was taken.
std::optional<std::string> set_identity_value(const std::string& name, const std::string& value, ModuleIdentity& identity) {
    // The upper bound handed to parse_number for the values that must fit in 32 bits.
    constexpr auto kMax32 = std::numeric_limits<uint32_t>::max();
    // The first matching name wins. A name with no branch falls through as accepted. Both callers
    // pass only names from kIdentityOptions or kRoutedKeys, and every one of those has a branch. A
    // refused value leaves the identity untouched.
    if (name == "serial") {
        auto serial = tool_options::parse_serial_number(value);
        if (!serial) return "up to 8 hexadecimal digits";
        identity.serial_number = *serial;
    } else if (name == "model") {
        auto model = parse_number(value, 255);
        if (!model) return "0 to 255";
        identity.model = static_cast<uint8_t>(*model);
    } else if (name == "address") {
        auto address = parse_number(value, kHighestModuleAddress);
        // parse_number already caps the value at 254. This line adds the lower bound and the
        // parity: 2 and 254 pass, 3 fails as odd, and 256 never parses.
        if (!address || *address < kLowestModuleAddress || *address % 2 != 0) return "an even number from 2 to 254";
        identity.address = static_cast<uint8_t>(*address);
    } else if (name == "firmware-version") {
        auto version = parse_firmware_version(value);
        if (!version) return "MAJOR.MINOR.PATCH that fits its layout, or 0xXXXXXXXX";
        identity.firmware_version = *version;
    } else if (name == "build") {
        auto build = parse_number(value, kMax32);
        if (!build) return "a 32-bit number";
        identity.build = static_cast<uint32_t>(*build);
    } else if (name == "build-in-flash") {
        auto address = parse_number(value, kMax32);
        if (!address) return "a 32-bit address";
        identity.build_address = static_cast<uint32_t>(*address);
    } else if (name == "name") {
        // The limit counts bytes, so a name in a multi-byte encoding holds fewer than 128
        // characters.
        if (value.size() > kNameCapacity) return "at most 128 bytes";
        identity.name = value;
    } else if (name == "heartbeat-ms") {
        auto interval = parse_number(value, kMaxMilliseconds);
        if (!interval) return "milliseconds, 0 for none";
        identity.heartbeat_interval = std::chrono::milliseconds(*interval);
    } else if (name == "protocol-features") {
        auto features = parse_number(value, kMax32);
        if (!features) return "a 32-bit number";
        identity.protocol_features = static_cast<uint32_t>(*features);
    } else if (name == "load-base") {
        auto base = parse_number(value, kMax32);
        if (!base) return "a 32-bit number";
        identity.loader.load_base = static_cast<uint32_t>(*base);
    } else if (name == "block-size") {
        auto size = parse_number(value, std::numeric_limits<uint16_t>::max());
        if (!size) return "0 to 65535";
        identity.loader.block_size = static_cast<uint16_t>(*size);
    } else if (name == "restart-on-load") {
        // Reached with an empty value from the valueless table entry. In --routed,
        // "restart-on-load=1" is refused here.
        if (!value.empty()) return "no value";
        identity.loader.restart_on_load = true;
    } else if (name == "loader-serial") {
        auto serial = tool_options::parse_serial_number(value);
        if (!serial) return "up to 8 hexadecimal digits";
        identity.loader.loader_serial = *serial;
    } else if (name == "restart-ms") {
        auto time = parse_number(value, kMaxMilliseconds);
        if (!time) return "milliseconds";
        identity.restart_time = std::chrono::milliseconds(*time);
    } else if (name == "unique-id") {
        // Splits on commas into exactly four parts, each a 32-bit number. "1,2,3,4" gives words
        // {1, 2, 3, 4}. "1,2,3" or a part that is not a number refuses the whole value, and
        // nothing is stored until all four parse.
        std::array<uint32_t, 4> words{};
        const std::vector<std::string> parts = tool_options::split(value, kRoutedSeparator);
        if (parts.size() != words.size()) return "four 32-bit words W0,W1,W2,W3";
        for (size_t word = 0; word < words.size(); ++word) {
            auto parsed = parse_number(parts[word], kMax32);
            if (!parsed) return "four 32-bit words W0,W1,W2,W3";
            words[word] = static_cast<uint32_t>(*parsed);
        }
        identity.unique_id = words;
    }
    return std::nullopt;
}

// One --routed argument: KEY=VALUE items separated by commas, name last.
std::variant<ModuleIdentity, UsageError> routed_identity(const std::string& text) {
    // Starts from the default identity, so any key not given keeps its default. A key given twice
    // takes its last value.
    ModuleIdentity identity;
    bool has_address = false;
    bool has_serial = false;
    size_t position = 0;
    // Each pass reads one item starting at `position`. An item has a value when an '=' comes
    // before the next comma. For "address=4,restart-on-load,serial=1A", the second item finds its
    // next '=' only after its comma, so it is valueless with key "restart-on-load". An empty item,
    // as in ",,", has an empty key and is refused.
    while (position < text.size()) {
        size_t equals = text.find('=', position);
        size_t comma = text.find(kRoutedSeparator, position);
        bool has_value = equals != std::string::npos && (comma == std::string::npos || equals < comma);
        // With no '=' and no further comma, the length is npos minus position, and substr clamps
        // it to the rest of the text.
        std::string key = text.substr(position, (has_value ? equals : comma) - position);
        size_t end = key == kRoutedNameKey && has_value ? text.size() : std::min(comma, text.size());
        std::string value = has_value ? text.substr(equals + 1, end - equals - 1) : "";
        std::string item = text.substr(position, end - position);
        // Skips the comma that ended the item. After a trailing comma or the end of the text, this
        // moves past the end and the loop stops.
        position = end + 1;

        // Checked before set_identity_value, so heartbeat-ms, build-in-flash and unique-id cannot
        // be set in --routed even though the setter knows them.
        if (std::find(std::begin(kRoutedKeys), std::end(kRoutedKeys), key) == std::end(kRoutedKeys)) {
            return invalid("routed", item, "keys: address, serial, model, firmware-version, build, protocol-features, "
                                           "load-base, block-size, loader-serial, restart-ms, restart-on-load, name");
        }
        // Of the routed keys, only restart-on-load may be given without '='.
        if (!has_value && key != "restart-on-load") return invalid("routed", item, "KEY=VALUE");
        if (auto expected = set_identity_value(key, value, identity)) return invalid("routed", item, *expected);
        has_address = has_address || key == "address";
        has_serial = has_serial || key == "serial";
    }
    // Also reached for an empty argument, since the loop never runs. The message quotes the whole
    // argument.
    if (!has_address || !has_serial) return invalid("routed", text, "address= and serial= are needed");
    // Set after the items, so the default interval from ModuleIdentity never applies to a routed
    // module.
    identity.heartbeat_interval = std::chrono::milliseconds{0};  // the router's link carries the heartbeats
    return identity;
}

// Every routed module needs an address of its own on the router's bus.
std::optional<UsageError> check_routed_addresses(const Options& options) {
    // Runs after all options have been read, so the router's own address is final whatever the
    // order of --address and --routed. Each routed module is compared with the router and with
    // every earlier routed module: --address 2 --routed address=2,... is refused, and so are two
    // routed modules at address 4.
    for (size_t i = 0; i < options.routed.size(); ++i) {
        uint8_t address = options.routed[i].address;
        std::string text = std::to_string(address);
        if (address == options.identity.address) return UsageError{"--routed address " + text + " is the router's own"};
        for (size_t j = 0; j < i; ++j) {
            if (options.routed[j].address == address) return UsageError{"two --routed modules at address " + text};
        }
    }
    return std::nullopt;
}

}  // namespace

// The text --help prints and usage errors point to.
const char* usage_text() { return kUsage; }

// The table is rebuilt on each call. Its closures hold references to the local `options` and
// `show_usage`, so they are only valid while this call runs.
ParseResult parse_options(int argc, char** argv) {
    using tool_options::flag;
    using tool_options::Refusal;
    using tool_options::with_value;
    Options options;
    bool show_usage = false;
    tool_options::OptionTable table;
    // A unique beginning of a name stands for the option, as it always has (getopt_long's rule).
    table.abbreviations = true;
    // One entry per identity option. The second field says whether the option takes a value, which
    // is true for all of them except restart-on-load. The closure keeps the name pointer, which
    // points to a string literal, and turns a refused value into the standard message.
    for (const char* name : kIdentityOptions) {
        const std::string option = std::string("--") + name;
        table.options.push_back({option, name != std::string(kValuelessIdentityOption),
                                 [&options, name](const std::string& value) -> Refusal {
                                     if (auto expected = set_identity_value(name, value, options.identity)) {
                                         return invalid(name, value, *expected).message;
                                     }
                                     return std::nullopt;
                                 }});
    }
    // The value of an option that is a number within `limit` and at least `lowest`.
    auto count = [](const char* name, unsigned long long lowest, unsigned long long limit, const char* expected,
                    auto store) {
        // Captures the name, bounds, description and store by value, so each entry keeps its own
        // copy after `count` returns. Only the store closures reach `options`, by reference. A
        // lowest of 1 refuses 0: --drop-after 0 is an error, while --reply-delay-ms 0 is allowed.
        return with_value(std::string("--") + name, [=](const std::string& value) -> Refusal {
            auto parsed = parse_number(value, limit);
            if (!parsed || *parsed < lowest) return invalid(name, value, expected).message;
            store(*parsed);
            return std::nullopt;
        });
    };
    table.options.insert(table.options.end(), {
        with_value("--routed", [&](const std::string& value) -> Refusal {
            // Repeatable: each valid --routed appends one identity, in order. A bad one returns
            // the message routed_identity built.
            auto routed = routed_identity(value);
            if (auto* error = std::get_if<UsageError>(&routed)) return error->message;
            options.routed.push_back(std::get<ModuleIdentity>(routed));
            return std::nullopt;
        }),
        with_value("--tcp", [&](const std::string& value) -> Refusal {
            // Given more than once, the last --tcp wins.
            auto endpoint = tcp_endpoint(value);
            if (!endpoint) return invalid("tcp", value, "IPv4-ADDRESS:PORT").message;
            options.tcp = *endpoint;
            return std::nullopt;
        }),
        flag("--pty", [&] { options.pty = true; }),
        with_value("--discovery", [&](const std::string& value) -> Refusal {
            // Only an empty value is refused here. The interface name or address is otherwise
            // taken as given.
            if (value.empty()) return invalid("discovery", value, "an interface name or IPv4 address").message;
            options.discovery_interface = value;
            return std::nullopt;
        }),
        flag("--trace", [&] { options.trace = true; }),
        flag("--silent-sync", [&] { options.faults.silent_to_sync = true; }),
        count("reply-delay-ms", 0, kMaxMilliseconds, "milliseconds",
              [&](unsigned long long delay) { options.faults.reply_delay = std::chrono::milliseconds(delay); }),
        count("drop-after", 1, std::numeric_limits<uint32_t>::max(), "a packet count above 0",
              [&](unsigned long long packets) { options.faults.drop_after_packets = packets; }),
        count("drop-at-data-packet", 1, std::numeric_limits<uint32_t>::max(), "a packet count above 0",
              [&](unsigned long long packet) { options.loader_faults.drop_link_at_data_packet = packet; }),
        with_value("--wrong-sum", [&](const std::string& value) -> Refusal {
            // Only the exact words are accepted. Each sets how often the wrong sum is given, and a
            // later --wrong-sum replaces an earlier one.
            if (value == "once") {
                options.loader_faults.wrong_sum = WrongSum::Once;
            } else if (value == "always") {
                options.loader_faults.wrong_sum = WrongSum::Always;
            } else {
                return invalid("wrong-sum", value, "once or always").message;
            }
            return std::nullopt;
        }),
        flag("--short-ack-once", [&] { options.loader_faults.short_acknowledgement_once = true; }),
        count("prepare-status", 1, 255, "1 to 255",
              [&](unsigned long long status) { options.loader_faults.prepare_status = static_cast<uint8_t>(status); }),
        with_value("--never-back-after", [&](const std::string& value) -> Refusal {
            auto reason = restart_reason(value);
            if (!reason) return invalid("never-back-after", value, "load or reboot").message;
            options.loader_faults.never_back_after = *reason;
            return std::nullopt;
        }),
        with_value("--dump-flash", [&](const std::string& value) -> Refusal {
            if (value.empty()) return invalid("dump-flash", value, "a file name").message;
            options.dump_flash = value;
            return std::nullopt;
        }),
        flag("--exit-on-stdin-close", [&] { options.exit_on_stdin_close = true; }),
        with_value("--close-on-restart", [&](const std::string& value) -> Refusal {
            // Only "clean" or "reset" are accepted, and they are stored as one flag: true for
            // reset.
            if (value != "clean" && value != "reset") return invalid("close-on-restart", value, "clean or reset").message;
            options.reset_on_restart = value == "reset";
            return std::nullopt;
        }),
        with_value("--close-on-drop", [&](const std::string& value) -> Refusal {
            if (value != "clean" && value != "reset") return invalid("close-on-drop", value, "clean or reset").message;
            options.reset_on_drop = value == "reset";
            return std::nullopt;
        }),
        count("away-after-drop-ms", 0, kMaxMilliseconds, "milliseconds",
              [&](unsigned long long away) { options.faults.away_after_drop = std::chrono::milliseconds(away); }),
        flag("--drop-at-load", [&] { options.loader_faults.drop_at_load = true; }),
        count("freeze-at-data-packet", 1, std::numeric_limits<uint32_t>::max(), "a packet count above 0",
              [&](unsigned long long packet) { options.loader_faults.freeze_at_data_packet = packet; }),
        count("freeze-ms", 0, kMaxMilliseconds, "milliseconds",
              [&](unsigned long long freeze) { options.loader_faults.freeze = std::chrono::milliseconds(freeze); }),
        flag("--ignore-reboot", [&] { options.loader_faults.ignore_reboot = true; }),
        flag("--help", [&] { show_usage = true; }),
    });

    const tool_options::Reading reading = tool_options::read_options(table, argc, argv);
    // --help wins over every error, so a command line with mistakes and --help still prints the
    // usage text.
    if (show_usage) return ShowUsage{};
    if (reading.refusal) return UsageError{*reading.refusal};
    // Only the first stray argument is named in the error.
    if (!reading.rest.empty()) return UsageError{"unexpected argument " + reading.rest.front()};
    // Checked only after reading, so --tcp and --pty may appear anywhere on the line.
    if (!options.tcp && !options.pty) return UsageError{"nothing to serve: give --tcp, --pty or both"};
    if (options.discovery_interface && !options.tcp) return UsageError{"--discovery needs --tcp: the answer names the TCP port"};
    // Runs last, once every --address and --routed has been applied.
    if (auto error = check_routed_addresses(options)) return *error;
    return options;
}

}  // namespace virtual_module
