// Whether an image can be written into a module at all, judged before any module is reached:
// an image named with -f, a stored build and a downloaded one all pass the same checks.
#pragma once

#include <string>

#include "BirdFile.h"

// Empty when the loaded image is usable; otherwise why it is not, in words for the operator.
std::string UnusableImageReason(const BirdFile& image);

// The same for a file: it must be a regular file that begins with a BIRD header, loads, and
// holds a usable image.
std::string UnusableBirdFileReason(const std::string& path);
