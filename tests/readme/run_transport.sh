#!/usr/bin/env bash
# Runs the README's one-process example for one transport as its reader would, in a private network namespace
# (scripts/in-netns) whose lo takes multicast. Passes when the program ends by itself with status 0 within a
# minute, having printed a quote, for rmcast and rnetmap the start of its backup session, and a count of messages
# delivered above 0.
#   run_transport.sh <transports binary> rmcast|netmap|rnetmap
set -euo pipefail
bin=$1
transport=$2

# shellcheck source=bench/private_lo.sh
source "$(dirname "$0")/../../bench/private_lo.sh"
private_lo_up run_transport.sh

out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
timeout 60 "$bin" "$transport" >"$out" 2>"$err" || status=$?
cat "$out"
fail() {
    cat "$err" >&2
    echo "transports $transport: $1" >&2
    exit 1
}
[ "$status" -eq 0 ] || fail "ended with status $status"
grep -Eqx 'KRV 1[0-9][0-9]\.00' "$out" || fail "no quote in its output"
case $transport in
rmcast | rnetmap) grep -Eqx 'session to 127\.0\.0\.1:[0-9]+' "$out" || fail "no session start in its output" ;;
esac
grep -Eqx 'delivered [1-9][0-9]*' "$out" || fail "no count of messages delivered in its output"
