"""Reading a BIRD image's blocks, for the scripts that compare an image with a device's memory.

A BIRD file is a 6-byte header, then a zlib stream: a big-endian block count, and per block a
type byte (its low five bits), a big-endian length and the block's bytes. Firmware and loader
blocks begin with their big-endian load address.
"""

import struct
import sys
import zlib

BIRD_HEADER_SIZE = 6
BIRD_TYPE_MASK = 0x1F
TYPE_LOADER = 0
TYPE_FIRMWARE = 1
TYPE_SERIAL_OFFSETS = 2
ADDRESS_SIZE = 4


def read_blocks(path):
    """The image's blocks as (type, data) pairs, in file order."""
    with open(path, "rb") as image:
        body = zlib.decompress(image.read()[BIRD_HEADER_SIZE:])
    (count,) = struct.unpack_from(">I", body, 0)
    position, blocks = 4, []
    for _ in range(count):
        kind = body[position] & BIRD_TYPE_MASK
        (length,) = struct.unpack_from(">I", body, position + 1)
        blocks.append((kind, body[position + 5:position + 5 + length]))
        position += 5 + length
    return blocks


def load_address(data):
    """The load address a firmware or loader block begins with."""
    return struct.unpack_from(">I", data, 0)[0]


def run_script(name, main):
    """Runs main() and exits with its status; a file that cannot be read or parsed ends the
    script with one line that names it instead of a traceback."""
    try:
        sys.exit(main())
    except (OSError, ValueError, IndexError, struct.error, zlib.error) as problem:
        sys.exit("%s: %s" % (name, problem))
