// What the history records about why an operation ran, beyond what the operation itself learns:
// the command line that asked for it and the operator's message (-l).
#pragma once

#include <optional>
#include <string>
#include <vector>

struct HistoryContext {
    // The arguments as given, program name first, each quoted for a shell where it needs it. When
    // empty, the process's own command line is recorded.
    std::string command_line;
    // The -l text exactly as given; none when -l was not given.
    std::optional<std::string> message;
};

// "updater -U -d 40F5849A -l 'new sensor'": the words joined by blanks, a word with anything but
// letters, digits and -_./=:,+@% in single quotes.
std::string ShellQuotedCommandLine(const std::vector<std::string>& words);
// This process's command line, quoted the same way; empty when the system does not give it.
std::string ProcessCommandLine();
