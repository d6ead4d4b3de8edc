#!/bin/sh
# check-object.sh NAME OBJECT SYMBOL...: the shipped object NAME, at OBJECT, is a 64-bit relocatable ELF object that
# defines each SYMBOL (a demangled name under korvu::app::, up to its opening parenthesis) and no main.
set -eu
name="$1"
object="$2"
shift 2
fail() { echo "FAIL: $name: $*" >&2; exit 1; }
[ -f "$object" ] || fail "no object at $object"
header=$(readelf -h "$object")
echo "$header" | grep -q 'Class:[[:space:]]*ELF64' || fail "not a 64-bit ELF object"
echo "$header" | grep -q 'Type:[[:space:]]*REL ' || fail "not relocatable"
defined=$(nm --defined-only -C "$object")
for symbol in "$@"; do
    echo "$defined" | grep -qF -- "korvu::app::$symbol" || fail "defines no $symbol"
done
if nm --defined-only "$object" | awk '{print $3}' | grep -qx 'main'; then
    fail "defines main"
fi
echo "$name: ELF64 relocatable, the send engine's $# symbols, no main"
