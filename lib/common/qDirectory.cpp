// Path joining; the calls that touch the file system are the platform's.
#include "qDirectory.h"

#include <cstdarg>
#include <cstring>

namespace {

// Appends text to buffer, which already holds `length` characters; false when it does not fit.
bool append_part(char* buffer, size_t size, size_t& length, const char* text) {
    // Room for further characters, the terminator excluded; the caller keeps length below size -
    // 1, so this never wraps (size 10, length 4 gives 5).
    size_t space = size - length - 1;
    // A separator goes in only when neither side has one and a character still fits after it; an
    // empty part still gets one.
    if (space > 1 && length > 0 && buffer[length - 1] != qDIR_PATH_SEP_CHAR && text[0] != qDIR_PATH_SEP_CHAR) {
        buffer[length++] = qDIR_PATH_SEP_CHAR;
        buffer[length] = '\0';
        --space;
    }
    size_t text_length = strlen(text);
    if (text_length >= space) return false;
    memcpy(buffer + length, text, text_length + 1);
    length += text_length;
    return true;
}

// A part pointing into buffer would be overwritten by the copies below, so such calls are refused.
bool overlaps(const char* buffer, size_t size, const char* text) {
    return text >= buffer && text < buffer + size;
}

}  // namespace

qErr qDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second) {
    // The null pointer ends the variadic list; it is cast so it travels as a pointer, not as an
    // int.
    return qDirectory_BuildPath(buffer, size, first, second, static_cast<const char*>(nullptr));
}

qErr qDirectory_BuildPath(char* buffer, size_t size, const char* first, ...) {
    if (buffer == nullptr || size == 0 || first == nullptr) return qErrParam;
    if (overlaps(buffer, size, first)) return qErrParam;

    const char* parts[qDIRECTORY_MAX_BUILD_PARTS];
    size_t part_count = 0;
    va_list arguments;
    va_start(arguments, first);
    for (const char* part = va_arg(arguments, const char*); part != nullptr;
         part = va_arg(arguments, const char*)) {
        // first takes one slot, so at most qDIRECTORY_MAX_BUILD_PARTS - 1 further parts are
        // accepted.
        if (part_count == qDIRECTORY_MAX_BUILD_PARTS - 1 || overlaps(buffer, size, part)) {
            va_end(arguments);
            buffer[0] = '\0';
            return qErrParam;
        }
        parts[part_count++] = part;
    }
    va_end(arguments);

    buffer[0] = '\0';
    size_t length = strlen(first);
    // Here first is too long and buffer stays empty; an overrun in a later part leaves the partial
    // path.
    if (length >= size - 1) return qErrOverrun;
    memcpy(buffer, first, length + 1);
    for (size_t i = 0; i < part_count; ++i) {
        if (!append_part(buffer, size, length, parts[i])) return qErrOverrun;
    }
    return qErrNone;
}
