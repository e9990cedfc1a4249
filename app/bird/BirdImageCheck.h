// Whether an image can be written into a module at all, judged before any module is reached:
// an image named with -f, a stored build and a downloaded one all pass the same checks.
#pragma once

#include <string>

#include "BirdFile.h"

// What the image is for: a module's update needs firmware blocks; the i.MX liveloader is written
// into the boot ROM's RAM from loader blocks alone.
enum class ImageUse { Update, Liveloader };

// Empty when the loaded image is usable; otherwise why it is not, in words for the operator.
std::string UnusableImageReason(const BirdFile& image, ImageUse use = ImageUse::Update);

// The same for a file: it must be a regular file that begins with a BIRD header, loads, and
// holds a usable image.
std::string UnusableBirdFileReason(const std::string& path, ImageUse use = ImageUse::Update);
