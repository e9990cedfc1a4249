#!/bin/sh
# Regenerates the seed corpora of the fuzz targets: one folder per target under corpus/, a few
# small inputs each that reach the parser's main paths. BIRD images come from the image writer;
# whole files begin with "bird", the other BIRD seeds are bare bodies that the fuzzer compresses.
set -eu
cd "$(dirname "$0")"
WRITER="python3 ../../tools/bird_writer/bird_writer.py"

OUT=corpus/bird
rm -rf "$OUT"
mkdir -p "$OUT"
$WRITER generic "$OUT/generic.bird" --firmware-size 0x320
$WRITER for-serial "$OUT/for-serial.bird" --serial 40F5849A --firmware-size 0x320
$WRITER custom "$OUT/all-types.body" --body-only \
    --loader 0x10000000 C0DEC0DE --firmware 0 0100000002000000030000000400000005000000640000000600000000000000AA \
    --serial-offsets 0x8 0x10 --info 1234 "1.2.3 beta" 40F5849A ABC --start-address 0x20000400 --raw 0xE7 01
$WRITER custom "$OUT/short-blocks.body" --body-only \
    --raw 0x01 0102 --raw 0x02 000000100000 --raw 0x04 2020373720202020 --raw 0x05 20
$WRITER custom "$OUT/overrun.body" --body-only --firmware 0x1000 0102 --block-declaring 0x01 1000 00002000AABBCCDD
$WRITER custom "$OUT/count-and-trailing.body" --body-only --firmware 0x1000 0102 --declared-count 3 --trailing AABB

OUT=corpus/attributes
rm -rf "$OUT"
mkdir -p "$OUT"
printf 'CREATED_TIME=Wed Jun 30 21:49:08 1993\nLATEST_DOWNLOAD=102.bird\nLATEST_TRANSFER=\nUPDATED_TIME=Wed Jun 30 21:49:09 1993\n' >"$OUT/store-written"
printf '  BUILD = 1234  \n#X=1\nA=1\nA=2\nno separator here\n=empty key\nHEX=0x1A\n' >"$OUT/hand-edited"
printf 'LONG=%04096d\nAFTER=1' 0 >"$OUT/long-line-no-newline"

# Arguments after the program name, separated by NUL bytes.
OUT=corpus/command_line
rm -rf "$OUT"
mkdir -p "$OUT"
printf -- '-G\000-d\00040F5849A\000-b\000120' >"$OUT/download"
printf -- '-U\000-d\0000x40F5849A\000-f\000image.bird\000-r\0004E560001\000-m\000true' >"$OUT/update"
printf -- '-D\000-t\000TCPIP\000-X=0x20' >"$OUT/discover"
printf -- '-OVER\000-U\000-t\000RECOVER\000-s\000/dev/ttyUSB0\000-o\000115200\000-e\000--he' >"$OUT/recover-help"

# The first byte picks the operation (0 ping, 1 newest build, 2 build, 3 build list, 4 recovery,
# 5 token); the rest is the server's answer.
OUT=corpus/server_answers
rm -rf "$OUT"
mkdir -p "$OUT"
printf '\000ok\n' >"$OUT/ping"
printf '\001ok\n102\nFW-40F5849A\n' >"$OUT/newest"
printf '\002ok\n%s\n' "$(base64 -w0 corpus/bird/generic.bird)" >"$OUT/build"
printf '\003ok\n100;1.2.3\n101;1.10.0\r\n99;2.0.0\n102;unreleased\n' >"$OUT/build-list"
printf '\004ok\n40F5849A\n102\n' >"$OUT/recovery"
printf '\005ok\neyJhbGciOiJub25lIn0.eyJzbiI6IjQwRjU4NDlBIn0.c2ln\n' >"$OUT/token"

# Bytes as a module sends them: address, length, data.
OUT=corpus/link_reader
rm -rf "$OUT"
mkdir -p "$OUT"
printf '\004\002\000\001' >"$OUT/heartbeat"
printf '\002\007\010\001\000\000\000\000\005' >"$OUT/uei-int-reply"
printf '\002\004\010\201\200\022' >"$OUT/uei-error-reply"
printf '\005\255\000\255\000\002\003\011\100\000' >"$OUT/lost-framing-then-sync"
printf '\002\034\012\003\000\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027\200' >"$OUT/byte-run"
printf '\002\014\011\005\102\000\000\000\001\000\000\000\052\001' >"$OUT/stream-sample"

# A bus: device count, then per device flags, product ID (2 bytes), serial index, serial length
# and text, interface number, endpoint count and endpoints (address, attributes, packet size);
# the rest is what bulk reads deliver.
OUT=corpus/usb_bus
rm -rf "$OUT"
mkdir -p "$OUT"
printf '\001\000\023\000\003\01040F5849A\000\002\201\002\100\000\001\002\100\000\004\002\000\001' >"$OUT/one-module"
printf '\002\000\005\000\003\010 40f5849\000\002\201\003\100\000\001\002\000\002\001\001\200\000\003\012NOT-A-HEX\000\000' >"$OUT/odd-serials"

# Bytes from hexadecimal pairs, for the seeds below.
seed() { python3 -c 'import sys; open(sys.argv[1], "wb").write(bytes.fromhex(" ".join(sys.argv[2:])))' "$@"; }

# Store-slot replies: the bytes an unload wants, then replies, each a length byte and the data.
OUT=corpus/store_slot_replies
rm -rf "$OUT"
mkdir -p "$OUT"
seed "$OUT/unload" 20 06 04 02 00 01 00 1E 05 04 03 00 01 07 \
    1C 04 06 07 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 \
    08 04 06 07 19 1A 1B 1C 1D 04 04 08 07 00
seed "$OUT/load" 00 05 04 04 00 01 07 04 04 07 07 21 04 04 08 07 00
seed "$OUT/refusals" 10 05 04 82 00 01 1A 05 04 83 00 01 05 04 04 86 07 00 04 04 88 07 1B 04 04 87 07 00
seed "$OUT/damaged" 10 03 04 06 07 04 04 02 00 01 07 04 02 00 01 00 10 AA 01 04 00 05 04 08 07 00 00

# Factory-data replies: half the read buffer's size, then replies, each a length byte and the data.
OUT=corpus/factory_data_replies
rm -rf "$OUT"
mkdir -p "$OUT"
seed "$OUT/read" 20 1C 5E 03 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71 72 73 74 75 76 77 78 79 7A \
    05 5E 03 41 42 43 03 5E 00 00
seed "$OUT/refused" 08 03 5E 83 1D 03 5E 83 00 02 5E 83 03 5E 80 0E
seed "$OUT/overrun" 0D 1C 5E 03 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 \
    02 5E 03 01 5E 00

# Loader replies to the upgrade command, each a length byte and the data.
OUT=corpus/loader_replies
rm -rf "$OUT"
mkdir -p "$OUT"
seed "$OUT/update" 06 5F 00 20 00 04 00 05 5F 07 00 02 00 03 5F 01 1A 07 5F 07 00 00 00 12 34 03 5F 07 00 02 5F 02
seed "$OUT/refusals" 05 5F 07 05 02 00 07 5F 07 01 00 00 12 34 03 5F 07 09 03 5F 01 19
seed "$OUT/cut-short" 04 5F 00 20 00 04 5F 07 00 02 06 5F 07 00 00 00 12 02 5F 07 01 5F

# Byte-array runs: the receive buffer's size less one, then packets, each a flags byte (bit 0:
# another module), a length byte and the data.
OUT=corpus/byte_array_runs
rm -rf "$OUT"
mkdir -p "$OUT"
seed "$OUT/two-packets" 3F \
    00 1C 03 20 01 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56 57 58 80 \
    00 06 03 20 01 59 5A 01
seed "$OUT/interleaved" 1F 01 05 03 20 01 41 00 00 04 03 20 01 80 00 05 03 20 01 41 05 00 05 03 20 01 41 00
seed "$OUT/error-in-run" 1F 00 06 03 20 01 41 42 80 00 04 03 20 81 0E
seed "$OUT/overflow" 03 00 09 03 20 01 41 42 43 44 45 00
seed "$OUT/empty-continuation" 07 00 04 03 20 01 80

# Answers to the Ethernet discovery request: one datagram each.
OUT=corpus/discovery_replies
rm -rf "$OUT"
mkdir -p "$OUT"
seed "$OUT/whole" 00 06 88 13 9A 84 F5 40 00 00 00 00 23 00 00 00
seed "$OUT/no-model" 00 06 88 13 9A 84 F5 40 00 00
seed "$OUT/cut-in-serial" 00 06 88 13 9A 84 F5
seed "$OUT/oversized" 00 06 88 13 9A 84 F5 40 00 00 00 00 23 00 00 00 FF FF FF FF

# What sharing-server searches and servers hear: a server's 128-byte record, or a beacon.
OUT=corpus/sharing_server_records
rm -rf "$OUT"
mkdir -p "$OUT"
seed "$OUT/record" 04 00 00 00 9A 84 F5 40 06 00 00 00 06 00 00 00 9A 84 F5 40 13 00 00 00 7F 00 00 01 28 23 00 00 \
    $(printf '00 %.0s' $(seq 96))
seed "$OUT/unended-path" 03 00 00 00 9A 84 F5 40 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 C2 01 00 \
    $(printf '41 %.0s' $(seq 100))
seed "$OUT/one-byte-short" $(printf '00 %.0s' $(seq 127))
printf 'Lumenvane2-Discovery' >"$OUT/discovery-beacon"
printf 'Lumenvane2-Discover' >"$OUT/almost-the-beacon"
