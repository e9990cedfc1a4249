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
