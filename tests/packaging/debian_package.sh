#!/bin/sh
# cpack makes a Debian package whose dependencies come from the libraries it links; unpacked into
# a scratch root, its files are where Debian keeps them and the packaged tool runs.
set -eu
: "${UPDATER_BUILD_DIRECTORY:?}" "${CPACK_COMMAND:?}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$UPDATER_BUILD_DIRECTORY" && "$CPACK_COMMAND" -G DEB -B "$scratch/packages" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed"; }
package=$(ls "$scratch"/packages/updater_*.deb)

depends=$(dpkg-deb -f "$package" Depends)
echo "Depends: $depends"
for library in libc6 libstdc++6 libusb-1.0-0 libcurl4 libczmq4 libsqlite3-0 libssl3; do
    printf '%s\n' "$depends" | grep -q "\(^\|, \)$library \?(" || fail "$library missing from Depends"
done

root="$scratch/root"
dpkg -x "$package" "$root"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for expected in usr/bin/updater "usr/lib/$multiarch/liblumenvane.so" "usr/lib/$multiarch/pkgconfig/lumenvane.pc" \
        usr/include/lumenvane/Module.h usr/share/man/man1/updater.1.gz \
        usr/share/bash-completion/completions/updater usr/lib/udev/rules.d/70-updater.rules; do
    [ -e "$root/$expected" ] || fail "$expected is not in the package"
done
unexpected=$(find "$root" -mindepth 1 -maxdepth 2 ! -path "$root/usr" ! -path "$root/usr/bin" \
    ! -path "$root/usr/lib" ! -path "$root/usr/include" ! -path "$root/usr/share")
[ -z "$unexpected" ] || fail "files outside /usr/bin, /usr/lib, /usr/include and /usr/share: $unexpected"
# Debian's packaged programs carry no run path; the loader finds the library in its own path.
! readelf -d "$root/usr/bin/updater" | grep -q "R\(UN\)\?PATH" || fail "the packaged updater has a run path"

LD_LIBRARY_PATH="$root/usr/lib/$multiarch" "$root/usr/bin/updater" -h >"$scratch/out" 2>"$scratch/err" ||
    fail "the packaged updater -h ended with $?"
grep -q "^Updater (Version: " "$scratch/out" || fail "the packaged updater printed no version line"
grep -q "Application Usage:" "$scratch/err" || fail "the packaged updater printed no usage"
echo "package $(basename "$package") in order"
