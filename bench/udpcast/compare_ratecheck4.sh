#!/usr/bin/env bash
# Two ratecheck4 builds side by side in one run: each round runs a sender and a receiver of the first build,
# then of the second, on the same cores, and prints the receiver's median mps(good) of its last 4 report
# lines, the missed total over them and the sender's median. For the before/after ratio of a change. Inside a
# private network namespace with only lo; a benchmark, not a test.
#
#   bench/udpcast/compare_ratecheck4.sh BEFORE/ratecheck4 AFTER/ratecheck4
#
# Environment: SIZE [8], ROUNDS [3], SECONDS_ [7] per run, RATE [unpaced] sendBytesPerSec (burst 131071),
# BATCH [10 datagrams' worth], CORES [2 3 5 6] (receiver engine, client, sender engine, client), NICE [-20].
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BEFORE/ratecheck4 AFTER/ratecheck4" >&2
    exit 2
fi
if [ "${KORVU_CMP_IN_NETNS:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "compare_ratecheck4: needs root for unshare -n" >&2; exit 1; }
    export KORVU_CMP_IN_NETNS=1
    exec unshare -n -- "$0" "$(realpath "$1")" "$(realpath "$2")"
fi
# shellcheck source=../private_lo.sh
. "$(dirname "$0")/../private_lo.sh"
private_lo_up compare_ratecheck4

size=${SIZE:-8}
rounds=${ROUNDS:-3}
secs=${SECONDS_:-7}
read -r -a cores <<<"${CORES:-2 3 5 6}"
nice=${NICE:--20}
record=$((1 + 1 + 8 + size))
batch=${BATCH:-$((1472 / record * 10))}
[ "$batch" -ge 32 ] || batch=32
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

median() { sort -n | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print "n/a"}'; }
last4() { grep -o "$2=[0-9]*" "$1" | tail -4 | cut -d= -f2; }

run() { # binary -> one line
    local bin=$1 rx tx
    local tx_opts=(--maxSendBatch "$batch" --outBufferSizePower2 16)
    [ -n "${RATE:-}" ] && tx_opts+=(--sendBytesPerSec "$RATE" --sendBytesBurst 131071)
    nice -n "$nice" "$bin" --receiver --cpus "${cores[0]}" "${cores[1]}" --msgSize "$size" --topic t \
        --udpRecvBufferBytes 4194304 >"$logs/rx" 2>&1 &
    rx=$!
    sleep 0.5
    nice -n "$nice" "$bin" --sender --cpus "${cores[2]}" "${cores[3]}" --msgSize "$size" --topic t "${tx_opts[@]}" \
        >"$logs/tx" 2>&1 &
    tx=$!
    sleep "$secs"
    kill -INT "$tx"
    wait "$tx" || true
    sleep 0.3
    kill -INT "$rx"
    wait "$rx" || true
    printf '%s size=%s rx=%s missed=%s tx=%s\n' "$bin" "$size" "$(last4 "$logs/rx" 'mps(good)' | median)" \
        "$(last4 "$logs/rx" missed | awk '{s+=$1} END {print s+0}')" "$(last4 "$logs/tx" ' mps' | median)"
}

echo "# $(date -u '+%a %d %b %Y %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg), size $size, rate ${RATE:-unpaced}"
for _ in $(seq "$rounds"); do
    run "$1"
    run "$2"
done
