#!/usr/bin/env python3
"""Shows what a recovered LPC part's flash holds, next to the recovery image written into it.

    show_recovered_flash.py FLASH IMAGE [W0 W1 W2 W3]

FLASH is the flash.bin the simulated LPC boot loader dumps (the whole flash from address 0),
IMAGE the BIRD file the update server sent. With a fingerprint (four hex words) the image's
firmware is first decoded for that chip, as the tool does: each byte XORed with the key byte
(the words, most significant byte first, repeating every 16 bytes and restarting with each
block) and with the decoded byte before it. A firmware block with a four-byte payload ends the
image. The exit status is 0 when every block before it is in flash byte for byte, else 1.
"""

import struct
import sys

from bird_blocks import ADDRESS_SIZE, TYPE_FIRMWARE, load_address, read_blocks, run_script

END_MARKER_PAYLOAD = 4
KEY_BYTES = 16


def firmware_blocks(path):
    """(address, payload) of every firmware block, in file order."""
    return [(load_address(data), data[ADDRESS_SIZE:])
            for kind, data in read_blocks(path) if kind == TYPE_FIRMWARE and len(data) >= ADDRESS_SIZE]


def decode(payload, key):
    plain, previous = bytearray(len(payload)), 0
    for index, coded in enumerate(payload):
        previous = coded ^ key[index % KEY_BYTES] ^ previous
        plain[index] = previous
    return bytes(plain)


def main(arguments):
    if len(arguments) not in (2, 6):
        raise SystemExit(__doc__)
    with open(arguments[0], "rb") as dump:
        flash = dump.read()
    key = b"".join(struct.pack(">I", int(word, 16)) for word in arguments[2:]) if len(arguments) == 6 else None
    missing = 0
    for address, payload in firmware_blocks(arguments[1]):
        if len(payload) == END_MARKER_PAYLOAD:
            print("  end marker at 0x%08X: the image ends here" % address)
            break
        expected = decode(payload, key) if key else payload
        held = flash[address:address + len(expected)]
        same = held == expected
        missing += 0 if same else 1
        print("  firmware 0x%08X %6d bytes  %s  flash: %s ..." %
              (address, len(expected), "in flash" if same else "NOT in flash", held[:16].hex(" ")))
    return 1 if missing else 0


if __name__ == "__main__":
    run_script("show_recovered_flash", lambda: main(sys.argv[1:]))
