#!/usr/bin/env bash
# Runs the README's cross-process example as its reader would: a subscriber, then a publisher, two processes
# in a private network namespace (scripts/in-netns) whose lo takes multicast. Passes when the subscriber
# prints a quote and ends by itself, within a minute.
#   run_quotes.sh <quotes binary>
set -euo pipefail
bin=$1

# shellcheck source=bench/private_lo.sh
source "$(dirname "$0")/../../bench/private_lo.sh"
private_lo_up run_quotes.sh

out=$(mktemp)
"$bin" subscribe >"$out" 2>&1 &
subscriber=$!
"$bin" publish >/dev/null 2>&1 &
publisher=$!
status=0
timeout 60 tail --pid="$subscriber" -s 0.1 -f /dev/null || status=$?
kill "$publisher" 2>/dev/null || true
wait "$publisher" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
    kill "$subscriber" 2>/dev/null || true
    echo "the subscriber printed no quote within 60 s" >&2
    exit 1
fi
wait "$subscriber" || { cat "$out" >&2; echo "the subscriber failed" >&2; exit 1; }
cat "$out"
grep -Eqx 'KRV 1[0-9][0-9]\.00' "$out" || { echo "no quote in the subscriber's output" >&2; exit 1; }
rm -f "$out"
