/*
 * Builds the command line that the history records. ProcessCommandLine reads the process's
 * arguments from /proc, splits them at NULs and hands them to ShellQuotedCommandLine, which quotes
 * each word only where a shell would need it.
 */
#include "HistoryContext.h"

#include <fstream>
#include <iterator>

namespace {

constexpr const char* PROCESS_COMMAND_LINE = "/proc/self/cmdline";
constexpr const char* PLAIN_CHARACTERS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+@%";

std::string quoted(const std::string& word) {
    // An empty word is quoted as well, so it shows as '' and is not lost between blanks.
    if (!word.empty() && word.find_first_not_of(PLAIN_CHARACTERS) == std::string::npos) return word;
    std::string text = "'";
    for (char c : word) {
        if (c == '\'') {
            text += "'\\''";  // close the quotes, an escaped quote, open them again
        } else {
            text += c;
        }
    }
    return text + "'";
}

}  // namespace

std::string ShellQuotedCommandLine(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) line += ' ';
        line += quoted(word);
    }
    return line;
}

std::string ProcessCommandLine() {
    std::ifstream file(PROCESS_COMMAND_LINE, std::ios::binary);
    if (!file) return {};
    const std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The arguments follow one another, each ended by a NUL.
    std::vector<std::string> words;
    std::string word;
    for (char c : arguments) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    // Keeps a last word that has no closing NUL. After a trailing NUL the word is empty, so
    // nothing extra is added, while an empty argument in the middle is still kept.
    if (!word.empty()) words.push_back(word);
    return ShellQuotedCommandLine(words);
}
