/*
 * Loads a BIRD firmware image. The file's header gives a signature and a version; the rest is a
 * zlib-compressed body that is inflated into one owned buffer and walked into typed blocks. The
 * blocks are views into that buffer, so the info getters read it and the serial, vector-checksum
 * and decoding passes change the image in place. Load runs from the constructor and resets every
 * field first. The serial patches use the addresses that FindSerialNumberOffsets reads from the
 * serial-offsets block.
 */
#include "BirdFile.h"

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Log.h"
#include "qFile.h"
#include "qByteOrder.h"

namespace {

// Body framing: the declared block count in front, the file checksum at the end.
constexpr uint32_t BLOCK_COUNT_SIZE = 4;
constexpr uint32_t FILE_CHECKSUM_SIZE = 4;
// Type/flags byte and the 4-byte length in front of every block's data.
constexpr uint32_t BLOCK_HEADER_SIZE = 5;
// zlib is given this many times the compressed size to inflate into.
constexpr uint64_t INFLATE_FACTOR = 8;

// The info block: four space-padded text fields of 16 characters.
constexpr size_t INFO_FIELD_SIZE = 16;
constexpr size_t INFO_BLOCK_SIZE = 4 * INFO_FIELD_SIZE;
constexpr size_t INFO_BUILD_OFFSET = 0;
constexpr size_t INFO_VERSION_OFFSET = 16;
constexpr size_t INFO_SERIAL_OFFSET = 32;
constexpr size_t INFO_MODEL_OFFSET = 48;
// The build and version are read from the first 15 characters, the serial number from the first 8.
constexpr size_t INFO_TEXT_WINDOW = 15;
constexpr size_t INFO_SERIAL_DIGITS = 8;

// A serial-offsets block holds the serial-number address and then the descriptor address.
constexpr uint32_t SERIAL_OFFSETS_SIZE = 8;
// Size of the serial-number word, which ReplaceSerialNumber writes little-endian.
constexpr uint32_t SERIAL_WORD_SIZE = 4;
// The descriptor holds the eight hex digits as 16-bit little-endian characters.
constexpr uint32_t SERIAL_TEXT_DIGITS = 8;
constexpr uint32_t DESCRIPTOR_CHARACTER_SIZE = 2;

// The vector table at the start of an image for address 0: eight little-endian words, the last
// being the two's complement of the sum of the others except word 5.
constexpr uint32_t VECTOR_TABLE_WORDS = 8;
constexpr uint32_t VECTOR_WORD_SIZE = 4;
constexpr uint32_t VECTOR_CHECKSUM_WORD = 7;
constexpr uint32_t VECTOR_RESERVED_WORD = 5;

// Bytes of the repeating stream that DecodeFirmwareBlocks builds from its four key words.
constexpr size_t DECODE_KEY_SIZE = 16;
// DumpBlocks starts a new row after this many bytes.
constexpr uint32_t DUMP_BYTES_PER_LINE = 50;

// The fewest data bytes a block of this type needs for all of its fields.
uint32_t required_length(uint8_t type) {
    switch (type) {
        case BirdFile::BLOCK_LOADER:
        case BirdFile::BLOCK_FIRMWARE: return BirdBlock::ADDRESS_SIZE;
        case BirdFile::BLOCK_SERIAL_OFFSETS: return SERIAL_OFFSETS_SIZE;
        case BirdFile::BLOCK_INFO: return INFO_BLOCK_SIZE;
        // Types without fixed fields accept any length, 0 included.
        default: return 0;
    }
}

// Negative when bytes are missing and positive when bytes are left over.
void log_size_mismatch(int64_t remaining) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             static_cast<int>(remaining));
}

// The info block's 64 bytes, NUL-filled where the block is shorter, so that missing bytes read
// as absent text and no reader looks past the block.
struct InfoText {
    // One byte past the block, so the last field stays NUL-terminated even when all 64 bytes are
    // text.
    char bytes[INFO_BLOCK_SIZE + 1] = {};

    explicit InfoText(const BirdBlock& block) {
        // A block longer than 64 bytes contributes only its first 64.
        memcpy(bytes, block.data, block.length < INFO_BLOCK_SIZE ? block.length : INFO_BLOCK_SIZE);
    }
    // The first `count` characters of a field, NUL-terminated.
    std::string field(size_t offset, size_t count) const { return std::string(bytes + offset, count).c_str(); }
};

}  // namespace

// A constructed BirdFile therefore holds an inflated body; block-level mismatches found by the
// scan do not throw.
BirdFile::BirdFile(const std::string& file_path) : path(file_path) {
    if (!Load()) throw BirdFileError(path, load_problem);
}

// Members start at their defaults and are then taken over by the move assignment.
BirdFile::BirdFile(BirdFile&& other) noexcept { *this = std::move(other); }

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    // Without this guard, a self-move would end in Reset and wipe the image.
    if (this == &other) return *this;
    path = std::move(other.path);
    signature = other.signature;
    version = other.version;
    checksum = other.checksum;
    num_blocks = other.num_blocks;
    has_serial_offsets = other.has_serial_offsets;
    serial_number_offset = other.serial_number_offset;
    descriptor_offset = other.descriptor_offset;
    blocks_intact = other.blocks_intact;
    load_problem = std::move(other.load_problem);
    // Moving the unique_ptr keeps the same buffer, so the data pointers inside the moved blocks
    // still point into the body that this object now owns.
    blocks_ = std::move(other.blocks_);
    body_ = std::move(other.body_);
    body_size_ = other.body_size_;
    // The source is left empty, as after Reset, and without a path.
    other.path.clear();
    other.Reset();
    return *this;
}

// blocks_intact starts true, so an image that never reaches ScanBlocks does not report lost
// blocks.
void BirdFile::Reset() {
    blocks_intact = true;
    load_problem.clear();
    signature = 0;
    version = 0;
    checksum = 0;
    num_blocks = 0;
    has_serial_offsets = false;
    serial_number_offset = 0;
    descriptor_offset = 0;
    blocks_.clear();
    body_.reset();
    body_size_ = 0;
}

// Reads only the header and neither inflates nor scans the body. It returns false when the file
// cannot be opened, is shorter than the header, lacks the signature, or has a zero in either byte
// at offsets 4 and 5.
bool BirdFile::VerifyFile(const std::string& file_path) {
    qFile* file = qFile_OpenRegular(file_path.c_str(), nullptr);
    if (file == nullptr) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", file_path.c_str());
        return false;
    }
    uint8_t header[BIRD_FILE_HEADER_SIZE];
    size_t count = 0;
    qFile_Read(file, header, sizeof header, &count);
    qFile_Close(&file);
    if (count != sizeof header) return false;
    bool signature_matches = memcmp(header, BIRD_FILE_SIGNATURE, sizeof BIRD_FILE_SIGNATURE) == 0;
    bool version_present = header[4] != 0 && header[5] != 0;
    return signature_matches && version_present;
}

bool BirdFile::Load() {
    Reset();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    qErr error = qErrNone;
    // The error that qFile_OpenRegular reports picks the operator's wording below.
    qFile* file = qFile_OpenRegular(path.c_str(), &error);
    if (file == nullptr) {
        if (error == qErrNotFound) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
            load_problem = "there is no such file";
        } else {
            Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
            load_problem = error == qErrMode         ? "it is not a regular file"
                           : error == qErrPermission ? "permission to read it is denied"
                                                     : "it cannot be opened";
        }
        return false;
    }
    size_t size = 0;
    error = qFile_GetSize(file, &size);
    if (error != qErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", error, path.c_str());
        load_problem = "its size cannot be read";
        qFile_Close(&file);
        return false;
    }

    bool result = false;
    // At least one byte is allocated, so even an empty file gets a buffer. With nothrow, a failed
    // allocation becomes a recorded reason instead of an exception.
    std::unique_ptr<uint8_t[]> contents(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
    size_t count = 0;
    if (!contents) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - no memory for the %zu bytes of %s\n", size, path.c_str());
        load_problem = "there is no memory for it";
    } else if ((error = qFile_Read(file, contents.get(), size, &count)) != qErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", error, path.c_str());
        load_problem = "it cannot be read";
    } else if (count < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path.c_str(), count,
                 size);
        load_problem = "it could not be read whole";
    } else if (size <= BIRD_FILE_HEADER_SIZE) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s has no body (%zu bytes)\n", path.c_str(), size);
        load_problem = "it is too short to hold an image";
    } else if (size - BIRD_FILE_HEADER_SIZE > UINT32_MAX) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is too large (%zu bytes)\n", path.c_str(), size);
        load_problem = "it is too large";
    } else {
        uint16_t version_field = 0;
        // The signature is a big-endian 32-bit value at offset 0, and the version is a big-endian
        // 16-bit value right after it.
        qByteOrder_GetBig32(contents.get(), size, 0, &signature);
        qByteOrder_GetBig16(contents.get(), size, sizeof signature, &version_field);
        version = version_field;
        // Success rests on the inflate alone. ScanBlocks' result is not checked, so an image with
        // mismatched sizes or counts still loads and reports the mismatch through the log and
        // blocks_intact.
        result = DecompressData(contents.get() + BIRD_FILE_HEADER_SIZE,
                                static_cast<uint32_t>(size - BIRD_FILE_HEADER_SIZE));
        if (result) {
            ScanBlocks(body_.get(), body_size_);
            FindSerialNumberOffsets();
        } else {
            load_problem = "its body is not a complete compressed image";
        }
    }
    // After a failed load blocks_ is empty, so the flag stays false.
    if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
        has_serial_offsets = true;
        FindSerialNumberOffsets();
    }
    qFile_Close(&file);
    return result;
}

// Uses zlib's one-shot uncompress into a scratch buffer, then copies exactly the produced bytes
// into body_. On any failure body_ is left empty and body_size_ stays 0.
bool BirdFile::DecompressData(const uint8_t* source, uint32_t length) {
    blocks_.clear();
    num_blocks = 0;
    body_.reset();
    body_size_ = 0;

    // For example, a 100000-byte compressed body gets 800000 bytes to inflate into. A body that
    // would inflate larger makes uncompress fail with Z_BUF_ERROR, and the load fails.
    uint64_t capacity = INFLATE_FACTOR * length;
    // The cap is there because the produced size is kept in the 32-bit body_size_.
    if (capacity > UINT32_MAX) capacity = UINT32_MAX;
    std::unique_ptr<uint8_t[]> inflated(new (std::nothrow) uint8_t[capacity > 0 ? capacity : 1]);
    if (!inflated) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        return false;
    }
    // uncompress reads the capacity from produced and writes back the number of bytes it produced.
    uLongf produced = static_cast<uLongf>(capacity);
    int status = uncompress(inflated.get(), &produced, source, length);
    if (status != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", status);
        return false;
    }
    // Keep exactly the body, so that nothing past its end is ever addressable through a block.
    body_.reset(new (std::nothrow) uint8_t[produced > 0 ? produced : 1]);
    if (!body_) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        return false;
    }
    memcpy(body_.get(), inflated.get(), produced);
    body_size_ = static_cast<uint32_t>(produced);
    return true;
}

// Walks the body as a big-endian block count, then blocks of a 5-byte header plus their data, then
// a 4-byte checksum. It returns false on any size or count mismatch but keeps every block that
// fits.
bool BirdFile::ScanBlocks(uint8_t* body, uint32_t size) {
    blocks_.clear();
    num_blocks = 0;
    bool result = true;
    bool overran = false;

    uint32_t declared = 0;
    qByteOrder_GetBig32(body, size, 0, &declared);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(declared));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    // Signed: a body too short for its count or checksum drives it below zero, and the mismatch
    // message then tells how many bytes are missing.
    int64_t remaining = static_cast<int64_t>(size) - BLOCK_COUNT_SIZE;
    size_t position = BLOCK_COUNT_SIZE;
    // Example: a 21-byte body declaring one block of 8 data bytes starts with remaining at 17. The
    // block takes 13 bytes, leaving 4, so the loop stops, the checksum is read at position 17, and
    // nothing is left over.
    while (remaining > FILE_CHECKSUM_SIZE) {
        BirdBlock block;
        // The type comes from the masked bits of the header byte, and the flags from the bits
        // under the flag mask, shifted down.
        block.type = body[position] & BIRD_FILE_TYPE_MASK;
        block.flags = static_cast<uint8_t>((body[position] & BIRD_FILE_FLAG_MASK) >> BIRD_FILE_FLAG_SHIFT);
        qByteOrder_GetBig32(body, size, position + 1, &block.length);
        block.data = body + position + BLOCK_HEADER_SIZE;
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 static_cast<int>(block.length));

        // Computed in 64 bits so that a length near UINT32_MAX plus the header cannot wrap.
        int64_t block_size = BLOCK_HEADER_SIZE + static_cast<int64_t>(block.length);
        if (block_size > remaining) {
            // Its data would run past the body, so this is no block (a truncated one, or bytes
            // after the checksum): it is not handed out, and the walk ends where it began.
            Log::log(DEBUG_BirdFile, "BIRDFILE: block of %u bytes runs past the end of the body\n", block.length);
            overran = true;
            break;
        }
        uint32_t required = required_length(block.type);
        if (block.length < required) {
            // Too short for its own fields: kept, with the missing fields read as absent.
            log_size_mismatch(static_cast<int64_t>(block.length) - required);
            result = false;
        }
        // The load address is the first four data bytes, read big-endian.
        if (block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) {
            qByteOrder_GetBig32(block.data, block.length, 0, &block.address);
        }
        if (block.type == BLOCK_INFO) {
            InfoText info(block);
            for (size_t offset = 0; offset < INFO_BLOCK_SIZE; offset += INFO_FIELD_SIZE) {
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", info.bytes + offset);
            }
        }
        // block.data points into body, so the blocks are valid only while body_ keeps this buffer.
        blocks_.push_back(block);
        ++num_blocks;
        position += static_cast<size_t>(block_size);
        remaining -= block_size;
    }

    // After a complete walk, exactly 4 bytes remain here for the checksum.
    if (remaining >= FILE_CHECKSUM_SIZE) {
        qByteOrder_GetBig32(body, size, position, &checksum);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);
    }
    // A nonzero result means bytes were left over (positive) or the body was too short for its
    // count and checksum (negative). A 2-byte body, for example, ends at -6.
    remaining -= FILE_CHECKSUM_SIZE;
    if (remaining != 0) {
        log_size_mismatch(remaining);
        result = false;
    }
    // The counts must match exactly. Blocks beyond the declared count are still kept.
    if (num_blocks != declared) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(num_blocks), static_cast<int>(declared));
        result = false;
    }
    // Bytes after the checksum also end the walk early, but then every declared block is there;
    // a block that overran while blocks were still owed is a block lost.
    blocks_intact = !(overran && num_blocks < declared);
    return result;
}

// Copies of the matching blocks in file order; the result is empty when no block has the type.
std::vector<BirdBlock> BirdFile::FindBlocks(uint8_t type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks_) {
        if (block.type == type) found.push_back(block);
    }
    return found;
}

// The pointer points into blocks_ and is valid while blocks_ is not cleared or rebuilt.
const BirdBlock* BirdFile::FirstBlock(uint8_t type) const {
    for (const BirdBlock& block : blocks_) {
        if (block.type == type) return &block;
    }
    return nullptr;
}

// Reads the two big-endian addresses from the first serial-offsets block. It returns false when
// there is none, leaving the stored addresses as they were.
bool BirdFile::FindSerialNumberOffsets() {
    const BirdBlock* offsets = FirstBlock(BLOCK_SERIAL_OFFSETS);
    if (offsets == nullptr) return false;
    // A short block leaves the addresses it does not hold at 0, which means "not set".
    serial_number_offset = 0;
    descriptor_offset = 0;
    qByteOrder_GetBig32(offsets->data, offsets->length, 0, &serial_number_offset);
    qByteOrder_GetBig32(offsets->data, offsets->length, sizeof serial_number_offset, &descriptor_offset);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             static_cast<int>(serial_number_offset), static_cast<int>(descriptor_offset));
    return true;
}

// Addresses are load addresses, so the offset into a payload is the address minus the block's
// address. For example, serial 0x1A2B with a serial address of 0x8010, in a block loaded at
// 0x8000, is written little-endian at payload offset 0x10, and the descriptor text becomes
// 00001A2B.
bool BirdFile::ReplaceSerialNumber(uint32_t serial) {
    char digits[SERIAL_TEXT_DIGITS + 1];
    // %08X always gives exactly eight upper-case digits, so the descriptor loop never reaches the
    // NUL.
    snprintf(digits, sizeof digits, "%08X", serial);
    // 64-bit addresses: a block or field near the top of the address space must not wrap
    // around into a range that seems to contain it.
    const uint64_t serial_address = serial_number_offset;
    const uint64_t descriptor_address = descriptor_offset;
    bool result = false;
    bool serial_written = false;
    for (const BirdBlock& block : blocks_) {
        if (block.type != BLOCK_FIRMWARE) continue;
        uint8_t* payload = block.Payload();
        uint64_t start = block.address;
        uint64_t end = start + block.PayloadLength();
        if (serial_address != 0) {
            if (payload != nullptr && start <= serial_address && serial_address + SERIAL_WORD_SIZE <= end) {
                const size_t word = static_cast<size_t>(serial_address - start);
                uint32_t previous = 0;
                qByteOrder_GetLittle32(payload, block.PayloadLength(), word, &previous);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", previous, serial);
                qByteOrder_PutLittle32(payload, block.PayloadLength(), word, serial);
                serial_written = true;
            }
            result = true;
        }
        if (descriptor_address != 0 && payload != nullptr && start <= descriptor_address &&
            descriptor_address + SERIAL_TEXT_DIGITS * DESCRIPTOR_CHARACTER_SIZE <= end) {
            uint8_t* text = payload + (descriptor_address - start);
            // Only the low byte of each character changes; the high bytes stay as the image has them.
            for (uint32_t index = 0; index < SERIAL_TEXT_DIGITS; ++index) {
                text[index * DESCRIPTOR_CHARACTER_SIZE] = static_cast<uint8_t>(digits[index]);
            }
            result = true;
        }
    }
    if (serial_address != 0 && !serial_written) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: serial number address %08X lies in no firmware block\n",
                 serial_number_offset);
    }
    return result;
}

// For each firmware block loaded at address 0 that is long enough for the table, word 7 is set so
// that words 0 to 7, leaving out word 5, sum to zero modulo 2^32. Short blocks are logged and
// skipped, and the result is always true.
bool BirdFile::ReplaceVectorChecksum() {
    for (const BirdBlock& block : blocks_) {
        if (block.type != BLOCK_FIRMWARE || block.address != 0) continue;
        if (block.PayloadLength() < VECTOR_TABLE_WORDS * VECTOR_WORD_SIZE) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: firmware at address 0 is too short for a vector table (%u bytes)\n",
                     block.PayloadLength());
            continue;
        }
        uint8_t* table = block.Payload();
        const uint32_t table_size = block.PayloadLength();
        uint32_t sum = 0;
        for (uint32_t word = 0; word < VECTOR_CHECKSUM_WORD; ++word) {
            uint32_t entry = 0;
            qByteOrder_GetLittle32(table, table_size, VECTOR_WORD_SIZE * word, &entry);
            // Word 5 is read but not added.
            if (word != VECTOR_RESERVED_WORD) sum += entry;
        }
        const size_t checksum_word = VECTOR_WORD_SIZE * VECTOR_CHECKSUM_WORD;
        uint32_t previous = 0;
        qByteOrder_GetLittle32(table, table_size, checksum_word, &previous);
        // Unsigned negation: if the six summed words total 0x00001000, word 7 becomes 0xFFFFF000.
        uint32_t value = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", previous, value);
        qByteOrder_PutLittle32(table, table_size, checksum_word, value);
    }
    return true;
}

// Each payload byte is XORed, in place, with a 16-byte repeating stream built from the key and
// with the block's previous decoded byte.
bool BirdFile::DecodeFirmwareBlocks(const uint32_t (&key)[4]) {
    uint8_t stream[DECODE_KEY_SIZE];
    for (size_t word = 0; word < 4; ++word) {
        for (size_t byte = 0; byte < 4; ++byte) {
            // Each key word is split big-endian, so the top byte of key[0] becomes stream[0].
            stream[4 * word + byte] = static_cast<uint8_t>(key[word] >> (24 - 8 * byte));
        }
    }
    for (const BirdBlock& block : blocks_) {
        if (block.type != BLOCK_FIRMWARE) continue;
        uint8_t* payload = block.Payload();
        // previous restarts at 0 for each block, so blocks decode independently of one another.
        uint8_t previous = 0;
        for (uint32_t index = 0; index < block.PayloadLength(); ++index) {
            payload[index] = static_cast<uint8_t>(payload[index] ^ stream[index % DECODE_KEY_SIZE] ^ previous);
            // previous is taken after the write, so it holds the decoded byte, and each output
            // depends on every earlier output of the block.
            previous = payload[index];
        }
    }
    return true;
}

// strtoul stops at the first non-digit, so a field of "1234" followed by spaces gives 1234. A
// field without leading digits, or an image without an info block, gives 0.
uint32_t BirdFile::GetBuild() const {
    const BirdBlock* info = FirstBlock(BLOCK_INFO);
    if (info == nullptr) return 0;
    std::string text = InfoText(*info).field(INFO_BUILD_OFFSET, INFO_TEXT_WINDOW);
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
}

// The version field up to its first space, so "2.1.0" followed by spaces gives "2.1.0". A field
// with no space is returned as all 15 characters.
std::string BirdFile::GetVersion() const {
    const BirdBlock* info = FirstBlock(BLOCK_INFO);
    if (info == nullptr) return {};
    std::string text = InfoText(*info).field(INFO_VERSION_OFFSET, INFO_TEXT_WINDOW);
    return text.substr(0, text.find(' '));
}

// The first eight characters are read as hex, so "00001A2B" gives 0x1A2B.
uint32_t BirdFile::GetSerialNumber() const {
    const BirdBlock* info = FirstBlock(BLOCK_INFO);
    if (info == nullptr) return 0;
    std::string text = InfoText(*info).field(INFO_SERIAL_OFFSET, INFO_SERIAL_DIGITS);
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
}

// An image without an info block reads as serial 0.
bool BirdFile::ValidateSerialNumber(uint32_t serial) const { return serial == GetSerialNumber(); }

// A NUL ends the field early, and trailing spaces are dropped.
std::string BirdFile::GetModel() const {
    const BirdBlock* info = FirstBlock(BLOCK_INFO);
    if (info == nullptr) return {};
    std::string field = InfoText(*info).field(INFO_MODEL_OFFSET, INFO_FIELD_SIZE);
    while (!field.empty() && field.back() == ' ') field.pop_back();
    return field;
}

bool BirdFile::ValidateModel(const char* model) const {
    const BirdBlock* info = FirstBlock(BLOCK_INFO);
    if (info == nullptr || model == nullptr) return false;
    const std::string field = GetModel();
    // This is a prefix match: model "AB" accepts the field "AB12" but not "A". An empty model
    // matches any image that has an info block.
    if (field.compare(0, strlen(model), model) != 0) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(), model);
    return true;
}

// Prints every block of the type to stdout in rows of 50 hex bytes, with each row's printable
// characters shown after it and other characters shown as spaces. It always returns true.
bool BirdFile::DumpBlocks(uint8_t type) const {
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    std::string text;
    for (const BirdBlock& block : blocks_) {
        if (block.type != type) continue;
        for (uint32_t index = 0; index < block.length; ++index) {
            if (index % DUMP_BYTES_PER_LINE == 0) {
                // Each new row first prints the previous row's text, then CRLF and its own decimal
                // offset; at index 0 that text is empty.
                printf(" %s\r\n%06d: ", text.c_str(), static_cast<int>(index));
                text.clear();
            }
            uint8_t byte = block.data[index];
            text += isprint(byte) ? static_cast<char>(byte) : ' ';
            printf("%02X ", byte);
        }
        // The last row's text is printed once the block's bytes run out.
        printf(" %s\n", text.c_str());
        text.clear();
    }
    printf("\n");
    fflush(stdout);
    return true;
}
