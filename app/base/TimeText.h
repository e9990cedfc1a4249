// Times as text: the local time the attributes files record dates in, and UTC for the history.
#pragma once

#include <chrono>
#include <string>

// Now, as ctime writes it without the final newline: "Wed Jun 30 21:49:08 1993".
std::string CurrentTimeText();

// A moment as UTC in ISO 8601 with milliseconds: "2026-12-13T15:08:31.123Z". Texts of this form
// sort in time order.
std::string UtcTimeText(std::chrono::system_clock::time_point moment);
