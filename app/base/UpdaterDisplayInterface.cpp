/*
 * Formats a message and hands it to the error or the info sink according to its level.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
    if (muted || format == nullptr) return;
    char text[MESSAGE_LIMIT];
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut, and vsnprintf always NUL-terminates it.
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (level == LEVEL_ERROR) {
        error_message(text);
    } else {
        info_message(text);
    }
}
