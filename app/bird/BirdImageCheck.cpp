/*
 * Turns an image, or a file holding one, into a single reason for the operator why it cannot be
 * written, or an empty string when it can. UnusableBirdFileReason first checks that the path opens
 * as a regular file, then that it carries the BIRD header, then that it loads. It then hands the
 * loaded image to UnusableImageReason, whose checks run from the most basic (no blocks at all) to
 * the serial-number block. The first check that fails gives the answer.
 */
#include "BirdImageCheck.h"

#include <cstdio>

#include "qFile.h"

namespace {
// The serial-number block holds two 32-bit addresses.
constexpr uint32_t SERIAL_OFFSETS_LENGTH = 8;

// Maps the open error to its reason text; any error not listed here gets a general one.
std::string open_problem(qErr error) {
    switch (error) {
        case qErrNotFound: return "there is no such file";
        case qErrMode: return "it is not a regular file";
        case qErrPermission: return "permission to read it is denied";
        default: return "it cannot be opened";
    }
}
}  // namespace

std::string UnusableImageReason(const BirdFile& image, ImageUse use) {
    if (image.num_blocks == 0) return "it holds no blocks";
    // A module written from a partly parsed image would run firmware with pieces missing.
    if (!image.blocks_intact) return "it is cut short or damaged (a block runs past the end of its data)";
    // Without firmware blocks, an Update is refused at once, while a Liveloader is refused only
    // when loader blocks are missing as well.
    if (image.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) {
        if (use == ImageUse::Update) return "it holds no firmware block";
        if (image.FindBlocks(BirdFile::BLOCK_LOADER).empty()) return "it holds no firmware or loader block";
    }
    if (image.has_serial_offsets) {
        const std::vector<BirdBlock> offsets = image.FindBlocks(BirdFile::BLOCK_SERIAL_OFFSETS);
        if (offsets.front().length < SERIAL_OFFSETS_LENGTH) {
            char reason[96];
            snprintf(reason, sizeof reason, "its serial-number block holds %u bytes where %u are needed",
                     offsets.front().length, SERIAL_OFFSETS_LENGTH);
            return reason;
        }
        // A generic image must say where the module's serial number goes.
        if (image.serial_number_offset == 0 && image.descriptor_offset == 0) {
            return "its serial-number block gives no address for the serial number";
        }
    }
    return "";
}

std::string UnusableBirdFileReason(const std::string& path, ImageUse use) {
    qErr error = qErrNone;
    qFile* file = qFile_OpenRegular(path.c_str(), &error);
    if (file == nullptr) return open_problem(error);
    // The handle only shows whether the path opens and why it does not; it is closed before the
    // header check reads the file.
    qFile_Close(&file);
    if (!BirdFile::VerifyFile(path)) return "it does not begin with a BIRD header";
    try {
        BirdFile image(path);
        return UnusableImageReason(image, use);
    } catch (const BirdFileError& failure) {
        return failure.reason();
    }
}
