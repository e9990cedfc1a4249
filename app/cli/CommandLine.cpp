/*
 * Turns argv into a Parameters value. Each element that begins with a hyphen is split at '=' into
 * a name and a value. find_option resolves the name against the long options and the option table,
 * and the value comes from the same element or the next one. apply_option then sets commands or
 * fields from it. Numbers go through read_number, which accepts only text made wholly of digits of
 * its base. Parsing goes on past a rejected option, but a help option returns at once and leaves
 * the options after it unread.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Log.h"
#include "qDirectory.h"

// find_option walks this table up to the OPT_END entry; the identifier decides whether the text is
// treated as a command, a parameter or a help request.
const OptionEntry g_rgOptions[OPTION_COUNT + 1] = {
    {OPT_COMMAND, "-B", OPTION_NO_ARGUMENT},
    {OPT_COMMAND, "-L", OPTION_NO_ARGUMENT},
    {OPT_COMMAND, "-D", OPTION_NO_ARGUMENT},
    {OPT_COMMAND, "-G", OPTION_NO_ARGUMENT},
    {OPT_COMMAND, "-I", OPTION_NO_ARGUMENT},
    {OPT_COMMAND, "-U", OPTION_NO_ARGUMENT},
    {OPT_COMMAND, "-OVERRIDE", OPTION_NO_ARGUMENT},
    {OPT_COMMAND, "-N", OPTION_NO_ARGUMENT},
    {OPT_COMMAND, "-Y", OPTION_NO_ARGUMENT},
    {OPT_COMMAND, "-C", OPTION_NO_ARGUMENT},
    {OPT_COMMAND, "-J", OPTION_NO_ARGUMENT},
    {OPT_HELP, "-h", OPTION_NO_ARGUMENT},
    {OPT_HELP, "-H", OPTION_NO_ARGUMENT},
    {OPT_PARAMETER, "-n", OPTION_NO_ARGUMENT},
    {OPT_PARAMETER, "-X", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "-Z", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "-m", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "-i", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "-b", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "-d", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "-t", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "-f", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "-r", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "-s", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "-o", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "-e", OPTION_NO_ARGUMENT},
    {OPT_PARAMETER, "-l", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "-k", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "-u", OPTION_REQUIRES_VALUE},
    {OPT_HELP, "--help", OPTION_NO_ARGUMENT},
    {OPT_END, nullptr, OPTION_NO_ARGUMENT},
};

const OptionEntry LONG_OPTIONS[] = {
    {OPT_COMMAND, "--history", OPTION_NO_ARGUMENT},
    {OPT_PARAMETER, "--all", OPTION_NO_ARGUMENT},
    {OPT_PARAMETER, "--jobs", OPTION_REQUIRES_VALUE},
    {OPT_PARAMETER, "--skip-current", OPTION_NO_ARGUMENT},
    {OPT_PARAMETER, "--json", OPTION_NO_ARGUMENT},
    {OPT_END, nullptr, OPTION_NO_ARGUMENT},
};

namespace {

constexpr const char* HEX_DIGITS = "0123456789ABCDEFabcdef";
constexpr const char* DECIMAL_DIGITS = "0123456789";
constexpr size_t HOME_DIRECTORY_SIZE = 2048;

unsigned read_number(const char* text, char** end, const char* digits, int base) {
    if (end == nullptr || text == nullptr) return 0;
    // strspn stops at the first character outside the base, so anything after it, such as the 'x'
    // of "0x1F" or a sign, makes the result 0; an empty text passes this check and strtoul reads
    // it as 0 too.
    if (text[strspn(text, digits)] != '\0') return 0;
    // The mask keeps the low 32 bits where unsigned long is wider: "1FFFFFFFF" gives 0xFFFFFFFF.
    return static_cast<unsigned>(strtoul(text, end, base) & 0xFFFFFFFFul);
}

size_t leading_hyphens(const char* text) { return strspn(text, "-"); }

// Exact match first (a long option only so); otherwise an abbreviation of exactly one text of the
// table with the same leading hyphens.
const OptionEntry* find_option(const std::string& name) {
    for (const OptionEntry* entry = LONG_OPTIONS; entry->identifier != OPT_END; ++entry) {
        if (name == entry->text) return entry;
    }
    for (const OptionEntry* entry = g_rgOptions; entry->identifier != OPT_END; ++entry) {
        if (name == entry->text) return entry;
    }
    size_t hyphens = leading_hyphens(name.c_str());
    if (name.size() <= hyphens) return nullptr;
    const OptionEntry* match = nullptr;
    for (const OptionEntry* entry = g_rgOptions; entry->identifier != OPT_END; ++entry) {
        std::string text = entry->text;
        // Only longer texts with the same number of hyphens are candidates, so a one-letter option
        // is reached only by its exact text. "-OVER" resolves to -OVERRIDE and "--he" to --help,
        // while "--hist" finds nothing because --history is not in this table.
        if (leading_hyphens(entry->text) != hyphens || text.size() <= name.size()) continue;
        if (text.compare(0, name.size(), name) != 0) continue;
        // A second candidate makes the name ambiguous, and the caller skips it as it would an
        // unknown name.
        if (match != nullptr) return nullptr;  // ambiguous
        match = entry;
    }
    return match;
}

// Strips a 0x prefix (saying so in the log) and reads the rest as a hexadecimal serial number.
unsigned read_serial_number(const std::string& value, const char* prefix_message, std::string& digits) {
    digits = value;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.erase(0, 2);
        Log::log(DEBUG_Updater, "%s", prefix_message);
    }
    char* end = nullptr;
    // A result of 0 means the digits were not a hexadecimal number; every caller treats that as
    // invalid, so a serial number of 0 cannot be given.
    return _get_hex_arg(digits.c_str(), &end);
}

constexpr char SERIAL_LIST_SEPARATOR = ',';

// -d: one serial number, or several separated by commas, each read as one would be; a module named
// twice is kept once, where it was first named. False (with the message) at the first that is not one.
bool read_serial_numbers(UpdaterDisplayInterface& display, const std::string& value, Parameters* params) {
    std::vector<uint32_t> serials;
    size_t start = 0;
    for (;;) {
        // With no comma left, end is npos and substr takes the rest of the value; otherwise it
        // takes the text up to the comma.
        size_t end = value.find(SERIAL_LIST_SEPARATOR, start);
        std::string digits;
        uint32_t serial = read_serial_number(value.substr(start, end == std::string::npos ? end : end - start),
                                             "Discarding '0x' serial number prefix\n", digits);
        // An empty piece, as in "1A,,2B" or after a trailing comma, reads as 0 and rejects the
        // whole list; both serial fields are cleared so nothing from the failed list remains.
        if (serial == 0) {
            params->serial_number = 0;
            params->serial_numbers.clear();
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Invalid serial number obtained from argument [%s]",
                            digits.c_str());
            return false;
        }
        // The linear search keeps the first-named order: "1A,2B,0x1A" gives 1A, then 2B.
        if (std::find(serials.begin(), serials.end(), serial) == serials.end()) serials.push_back(serial);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    params->serial_numbers = serials;
    // serial_number names a module only when exactly one was given; with several it is 0, and the
    // list alone holds them.
    params->serial_number = serials.size() == 1 ? serials.front() : 0;
    return true;
}

// --jobs: a number from 1 to the most that is taken.
bool read_jobs(UpdaterDisplayInterface& display, const std::string& value, Parameters* params) {
    char* end = nullptr;
    unsigned jobs = _get_int_arg(value.c_str(), &end);
    // The length limit refuses more than two characters before the range is checked, so "064" is
    // refused even though it reads as 64; non-digit text reads as 0 and fails jobs < 1.
    if (value.empty() || value.size() > 2 || jobs < 1 || jobs > MAXIMUM_JOBS) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Invalid number of jobs [%s]: give 1 to %u",
                        value.c_str(), MAXIMUM_JOBS);
        return false;
    }
    params->jobs = jobs;
    return true;
}

// Applies one recognised option with its value; returns false when the option was rejected.
bool apply_option(UpdaterDisplayInterface& display, const OptionEntry& option, const std::string& value,
                  Parameters* params) {
    const std::string text = option.text;
    char* end = nullptr;

    // Command options each set a bit in params->commands, so several commands on one line are all
    // recorded, and Dispatch decides which of them run.
    if (option.identifier == OPT_COMMAND) {
        static const struct {
            const char* text;
            uint32_t command;
        } COMMAND_OPTIONS[] = {
            {"-B", COMMAND_LIST_BUILDS}, {"-L", COMMAND_LIST_LOCAL_BUILDS}, {"-D", COMMAND_DISCOVER},
            {"-G", COMMAND_GET_BUILD},   {"-I", COMMAND_INFO},              {"-U", COMMAND_UPDATE},
            {"-N", COMMAND_FINGERPRINT}, {"-C", COMMAND_CHECK},             {"-J", COMMAND_JWT},
            {"--history", COMMAND_HISTORY},
        };
        for (const auto& command_option : COMMAND_OPTIONS) {
            if (text == command_option.text) {
                params->commands.Set(command_option.command);
                return true;
            }
        }
        if (text == "-OVERRIDE") {
            params->override_model_check = true;
            return true;
        }
        // A command option that has no row above and is not -OVERRIDE, such as -Y, ends here and
        // counts as a rejected option.
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]", option.text);
        return false;
    }

    if (text == "-Z") {
        params->commands.Set(COMMAND_Z);
    } else if (text == "-n") {
        params->n_flag = true;
    } else if (text == "-e") {
        params->echo_bytes = true;
    } else if (text == "-X") {
        params->log_mask_given = true;
        // strtoul with base 16 accepts the 0x prefix itself; without a prefix the mask is read as
        // decimal, so "10" means ten, not sixteen.
        bool hexadecimal = value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
        params->log_mask = static_cast<uint32_t>(strtoul(value.c_str(), &end, hexadecimal ? 16 : 10));
        // Left-over characters are only reported, and this branch still returns true; the log
        // packages are activated only when the whole value was read.
        if (end != nullptr && *end != '\0') {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Invalid format for \"%s\" parameter, unprocessed characters [%s]", option.text, end);
        } else {
            Log::ActivatePackage(params->log_mask);
        }
    } else if (text == "-m") {
        // Any value beginning with "1" or "true" turns the option on, including "10" and
        // "trueish"; every other value turns it off.
        params->load_with_uei_bytes = value.compare(0, 1, "1") == 0 || value.compare(0, 4, "true") == 0;
    } else if (text == "-i") {
        params->storage_directory = value;
    } else if (text == "-b") {
        // The build is kept as decimal text; a value that is not all digits becomes "0", which
        // build_number in Dispatch reads back as 0.
        params->build = std::to_string(_get_int_arg(value.c_str(), &end));
    } else if (text == "-d") {
        return read_serial_numbers(display, value, params);
    } else if (text == "-r") {
        std::string digits;
        params->router_serial = read_serial_number(value, "Discarding '0x' router serial number prefix\n", digits);
        if (params->router_serial == 0) {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Invalid router serial number obtained from argument [%s]", digits.c_str());
            return false;
        }
    } else if (text == "-t") {
        params->transport_given = true;
        // Each transport is matched by prefix, so both "TCPIP" and "TCP" give TRANSPORT_TCPIP.
        if (value.compare(0, 3, "USB") == 0) {
            params->transport = TRANSPORT_USB;
        } else if (value.compare(0, 3, "TCP") == 0) {
            params->transport = TRANSPORT_TCPIP;
        } else if (value.compare(0, 7, "RECOVER") == 0) {
            params->transport = TRANSPORT_RECOVER;
        } else {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                            value.c_str());
            params->transport = TRANSPORT_INVALID;
            return false;
        }
    } else if (text == "-f") {
        params->bird_file = value;
    } else if (text == "-s") {
        params->serial_port = value;
    } else if (text == "-o") {
        params->baud_rate = _get_int_arg(value.c_str(), &end);
    } else if (text == "-l") {
        params->history_message = value;
    } else if (text == "-k") {
        params->log_file_name = value;
    } else if (text == "-u") {
        params->server_url = value;
    } else if (text == "--all") {
        params->all_modules = true;
    } else if (text == "--jobs") {
        return read_jobs(display, value, params);
    } else if (text == "--skip-current") {
        params->skip_current = true;
    } else if (text == "--json") {
        params->json = true;
    }
    return true;
}

}  // namespace

unsigned _get_hex_arg(const char* text, char** end) { return read_number(text, end, HEX_DIGITS, 16); }

unsigned _get_int_arg(const char* text, char** end) { return read_number(text, end, DECIMAL_DIGITS, 10); }

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params) {
    *params = Parameters{};
    // app_name is the part of argv[0] after its last '/' or '\\': "/usr/bin/updater" gives
    // "updater".
    if (argc > 0 && argv[0] != nullptr) {
        const char* name = argv[0];
        for (const char* p = argv[0]; *p != '\0'; ++p) {
            if (*p == '/' || *p == '\\') name = p + 1;
        }
        params->app_name = name;
    }
    char home[HOME_DIRECTORY_SIZE] = "";
    qDirectory_GetHomeDirectory(home, sizeof home);
    params->home_directory = home;
    Log::log(DEBUG_APP, "Home directory:[%s]\n", home);

    bool failed = false;
    for (int i = 1; i < argc; ++i) {
        const char* element = argv[i];
        // Elements that do not begin with a hyphen are not options; a value taken below with ++i
        // never reaches this test.
        if (element == nullptr || element[0] != '-') continue;

        std::string name = element;
        std::string value;
        bool value_from_equals = false;
        // "-f=image.bird" splits into the name "-f" and the value "image.bird"; only the first '='
        // splits, so the value may itself contain '='.
        if (size_t equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.erase(equals);
            value_from_equals = true;
        }

        const OptionEntry* option = find_option(name);
        // Unknown and ambiguous names are skipped without a message, and so is a value that
        // follows them as a separate element, since that value does not begin with a hyphen.
        if (option == nullptr) continue;

        if (option->argument == OPTION_NO_ARGUMENT) {
            // A value attached with '=' to an option that takes none causes the whole element to
            // be dropped.
            if (value_from_equals) continue;
        } else if (!value_from_equals) {
            // The value is the next element, unless there is none or it looks like an option.
            if (i + 1 >= argc || argv[i + 1] == nullptr || argv[i + 1][0] == '-') continue;
            value = argv[++i];
        }

        // Help is checked before apply_option, so it wins over any command; returning here also
        // skips the parameter log below.
        if (option->identifier == OPT_HELP) {
            params->commands.Set(COMMAND_HELP);
            params->help_requested = true;
            return 0;
        }
        // A rejection is remembered but parsing continues, so every bad option on the line gets
        // its own message.
        if (!apply_option(display, *option, value, params)) failed = true;
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->app_name.c_str());
    for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");

    // Validation runs only when every option was accepted; _validate_params accepts everything and
    // returns 0.
    return failed ? 1 : _validate_params(params);
}

int _validate_params(Parameters*) { return 0; }

int _release_params(Parameters*) { return 0; }
