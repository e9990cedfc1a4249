# Sourced by the checks that must follow the usage text: sets USAGE_OPTIONS to every option the
# full usage text shows, and USAGE_PACKAGES to its log packages as "MASK NAME" lines.
usage_text=$("$UPDATER_BUILD_DIRECTORY/updater" -X 1 -h 2>&1 >/dev/null)
USAGE_OPTIONS=$(printf '%s\n' "$usage_text" | sed -n 's/^ *\(-[A-Za-z-][A-Za-z]*\) .*/\1/p' | sort -u)
USAGE_PACKAGES=$(printf '%s\n' "$usage_text" | sed -n 's/^ *\(DEBUG_[A-Za-z_]*\) *\(0x[0-9A-Fa-f]*\)$/\2 \1/p')
[ "$(printf '%s\n' "$USAGE_OPTIONS" | wc -l)" -ge 20 ] || { echo "FAIL: no options read from the usage text" >&2; exit 1; }
[ -n "$USAGE_PACKAGES" ] || { echo "FAIL: no log packages read from the usage text" >&2; exit 1; }
