// The SHA-256 of an image file, as the history records which image went into a module.
#pragma once

#include <string>

// 64 lower-case hexadecimal digits; empty when the file cannot be read (a FIFO or a device in its
// place is refused, never waited on).
std::string Sha256OfFile(const std::string& path);
