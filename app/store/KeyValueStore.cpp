/*
 * Keeps text keys and values in a sorted map that mirrors a file of "key=value" lines. Load reads
 * the file in pieces and hands each whole line to ParseLine; when the file is missing, Load
 * creates it through Save. Save writes the map in key order through ReplaceFile. A dirty flag,
 * raised only by changes, decides whether a save stamps UPDATED_TIME. An unreadable flag, set by a
 * failed load, makes Save refuse to write over that path.
 */
#include "KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "ReplaceFile.h"
#include "TimeText.h"
#include "qFile.h"

namespace {

// Lines are read in pieces of this size; a longer line is joined from several pieces.
constexpr size_t LINE_BUFFER_SIZE = 2048;
// Shorter lines (newline included) cannot hold a key, "=" and a value.
constexpr size_t SHORTEST_ENTRY_LINE = 3;
constexpr char COMMENT_MARK = '#';
constexpr char KEY_VALUE_SEPARATOR = '=';

bool is_blank(char character) { return isspace(static_cast<unsigned char>(character)) != 0; }

std::string trimmed_right(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && is_blank(text[end - 1])) --end;
    return text.substr(0, end);
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    va_copy(measuring, arguments);
    // This first pass only measures, and it uses a copy because a va_list consumed by one
    // vsnprintf cannot be used again.
    int length = vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The size plus one lets vsnprintf write its closing NUL into the slot std::string keeps after
    // its characters.
    vsnprintf(text.data(), text.size() + 1, format, arguments);
    va_end(arguments);
    return text;
}

// atoi, without its undefined behaviour for numbers beyond int: those are clamped.
int to_int(const std::string& text) {
    // Text without leading digits gives 0, and anything after the digits is ignored: "42abc" gives
    // 42.
    long value = strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

KeyValueStore::KeyValueStore(const char* path) {
    if (path != nullptr) Load(path);
}

void KeyValueStore::Load(const char* path) {
    // No name, no file: an empty name must not turn into ".settings" in the working directory.
    if (path == nullptr || path[0] == '\0') return;
    // Both are cleared first, so a path that failed before can still be loaded or saved later.
    problem_.clear();
    unreadable_ = false;
    qErr opened = qErrNone;
    qFile* file = qFile_OpenRegular(path, &opened);
    if (file == nullptr && opened != qErrNotFound) {
        // Something is there that we cannot read: keep it as it is rather than overwrite it.
        int error = errno;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, error);
        problem_ = opened == qErrMode ? "it is not a regular file" : std::string("it cannot be read: ") + strerror(error);
        unreadable_ = true;
        path_ = path;
        dirty_ = false;
        return;
    }
    // The file is missing, so the store is stamped and then saved to create it; the Add made the
    // store dirty, so Save also records the path and stamps UPDATED_TIME.
    if (file == nullptr) {
        int error = errno;
        std::string now = CurrentTimeText();
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path, error);
        Add(KEY_CREATED_TIME, now);
        Save(path);
    }
    path_ = path;
    // A load always ends clean, whatever entries it merged into the store.
    dirty_ = false;
    if (file == nullptr) return;

    char buffer[LINE_BUFFER_SIZE];
    std::string line;
    for (;;) {
        size_t length = 0;
        qErr status = qFile_ReadLine(file, buffer, sizeof buffer, &length);
        if (status == qErrOverrun) {
            // The line goes on: keep what came and read the rest, so that no entry after a long
            // line is lost (the next save would otherwise drop it from the file for good).
            line.append(buffer, length);
            continue;
        }
        if (status != qErrNone) {
            // End of file is the normal way out; a last line without a newline is still parsed.
            if (status != qErrEOF) Log::log(DEBUG_Attributes, "Attibutes: Error (%d) reading '%s'\n", status, path);
            if (!line.empty()) ParseLine(line);
            break;
        }
        line.append(buffer, length);
        // The line keeps its newline, and ParseLine's right trim removes it.
        ParseLine(line);
        line.clear();
    }
    qFile_Close(&file);
}

void KeyValueStore::ParseLine(const std::string& line) {
    // Only a "#" in the first column marks a comment; the length test also drops blank lines of
    // one or two characters.
    if (line.size() < SHORTEST_ENTRY_LINE || line[0] == COMMENT_MARK) return;
    size_t start = 0;
    while (start < line.size() && is_blank(line[start])) ++start;
    // The first "=" ends the key, so a value may hold "=" itself: "  a = b=c\n" gives key "a" and
    // value "b=c".
    size_t separator = line.find(KEY_VALUE_SEPARATOR, start);
    if (separator == std::string::npos) {
        // Not an entry: nothing a save wrote, so it is passed over rather than guessed at.
        Log::log(DEBUG_Attributes, "Attibutes: skipping a line without '%c' in '%s'\n", KEY_VALUE_SEPARATOR,
                 path_.c_str());
        return;
    }
    std::string key = trimmed_right(line.substr(start, separator - start));
    size_t value_start = separator + 1;
    while (value_start < line.size() && is_blank(line[value_start])) ++value_start;
    // When a key appears twice, its last value is kept.
    entries_[key] = trimmed_right(line.substr(value_start));
}

bool KeyValueStore::Save(const char* path) {
    if (path != nullptr && path[0] != '\0') {
        // An unreadable file guards only its own path; saving to another path is allowed and drops
        // the guard.
        if (path_ != path) unreadable_ = false;  // a file we could not read is only guarded where it lies
        path_ = path;
    } else if (path_.empty()) {
        path_ = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 path_.c_str());
    }
    if (unreadable_) {
        Log::log(DEBUG_Attributes, "Attibutes: '%s' could not be read, so it is not overwritten\n", path_.c_str());
        return false;
    }
    // The stamp is added only when something changed since the last load or save, so saving an
    // unchanged store rewrites the same entries.
    if (dirty_) Add(KEY_UPDATED_TIME, CurrentTimeText());

    // Entries go out in the map's sorted key order; the first failed write stops the writer, and
    // its code reaches the checks below.
    qErr result = ReplaceFile(path_, [this](qFile* file) {
        for (const auto& [key, value] : entries_) {
            qErr written = qFile_Printf(file, "%s=%s\n", key.c_str(), value.c_str());
            if (written != qErrNone) return written;
        }
        return qErrNone;
    });
    // ReplaceFile returns this code only when its temporary file cannot be created, and errno then
    // tells why.
    if (result == qErrNotFound) {
        int error = errno;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 path_.c_str(), error);
        problem_ = std::string("it cannot be written: ") + strerror(error);
        return false;
    }
    if (result != qErrNone) {
        Log::log(DEBUG_Attributes, "Attibutes: Error (%d) writing attributes file: '%s'; it is left as it was\n",
                 result, path_.c_str());
        problem_ = std::string("it cannot be written: ") + qError_GetErrorText(result);
        return false;
    }
    // Only a good save clears dirty_, so after a failed one the next save stamps and writes again.
    problem_.clear();
    dirty_ = false;
    return true;
}

const char* KeyValueStore::operator[](const std::string& key) const {
    auto entry = entries_.find(key);
    return entry == entries_.end() ? nullptr : entry->second.c_str();
}

// The inserted empty value leaves dirty_ alone, so reading a key never makes a save stamp the
// file.
const std::string& KeyValueStore::ValueOf(const std::string& key) { return entries_[key]; }

int KeyValueStore::GetInt(const std::string& key, int default_value) {
    const std::string& value = ValueOf(key);
    // A value that is not a number gives 0, not the default: "x" gives 0.
    return value.empty() ? default_value : to_int(value);
}

unsigned KeyValueStore::GetHex(const std::string& key, unsigned default_value) {
    const std::string& value = ValueOf(key);
    // Base 16 accepts the "0x" prefix that AddHex writes, so "0x0000002A" reads back as 42.
    return value.empty() ? default_value : static_cast<unsigned>(strtol(value.c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const std::string& key, bool default_value) {
    const std::string& value = ValueOf(key);
    // Any text whose number is not zero is true; "yes" reads as 0 and so is false.
    return value.empty() ? default_value : to_int(value) != 0;
}

double KeyValueStore::GetDouble(const std::string& key, double default_value) {
    const std::string& value = ValueOf(key);
    return value.empty() ? default_value : strtod(value.c_str(), nullptr);
}

std::string KeyValueStore::GetString(const std::string& key, const char* default_value) const {
    auto entry = entries_.find(key);
    if (entry != entries_.end()) return entry->second;
    return default_value == nullptr ? std::string() : std::string(default_value);
}

bool KeyValueStore::Add(const std::string& key, const std::string& value) {
    // A missing key is created here; adding "" to it leaves the store clean, because the new empty
    // value already equals "".
    std::string& current = entries_[key];
    if (current != value) {
        dirty_ = true;
        current = value;
    }
    return true;
}

bool KeyValueStore::Add(const std::string& key, int value) { return Add(key, formatted("%d", value)); }

bool KeyValueStore::Add(const std::string& key, double value) { return Add(key, formatted("%f", value)); }

bool KeyValueStore::Add(const std::string& key, const char* value) {
    return Add(key, value == nullptr ? std::string() : std::string(value));
}

bool KeyValueStore::AddHex(const std::string& key, unsigned value) { return Add(key, formatted("0x%08X", value)); }

bool KeyValueStore::Add(const KeyValueStore& other) {
    if (other.entries_.empty()) return true;
    // This marks the store dirty even when every copied value was already there; an empty other
    // changes nothing.
    for (const auto& [key, value] : other.entries_) entries_[key] = value;
    dirty_ = true;
    return true;
}

bool KeyValueStore::Clear() {
    entries_.clear();
    // The store becomes dirty even when it was already empty, so the next save writes a file
    // holding only UPDATED_TIME.
    dirty_ = true;
    return true;
}
