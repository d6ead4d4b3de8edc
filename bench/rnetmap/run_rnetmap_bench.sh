#!/usr/bin/env bash
# ratecheck2 (rnetmap) beside ratecheck3 (rmcast) over one veth pair, 0 % and then 2 % of the frames dropped by
# an nftables rule on the receiving host's bridge. For each: the receiver's median mps(good) over the report lines
# that counted messages, delivered/sent (good / (good + missed) over the whole run) and the sender's median mps.
# Inside namespaces of its own; a benchmark, not a test.
#
#   bench/rnetmap/run_rnetmap_bench.sh BUILD/example/ratecheck2 BUILD/example/ratecheck3
#
# Environment: SIZE [8], SECONDS_ [10] per run, LOSSES ["0 2"] percent, CORES [2 3 4 5] (receiver engine,
# client, sender engine, client), NICE [-20].
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD/example/ratecheck2 BUILD/example/ratecheck3" >&2
    exit 2
fi
if [ "${KORVU_RNM_IN_NETNS:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "run_rnetmap_bench: needs root for unshare -n" >&2; exit 1; }
    export KORVU_RNM_IN_NETNS=1
    exec unshare -n -- "$0" "$(realpath "$1")" "$(realpath "$2")"
fi
# shellcheck source=../private_lo.sh
. "$(dirname "$0")/../private_lo.sh"
private_lo_up run_rnetmap_bench

rc2=$1
rc3=$2
size=${SIZE:-8}
secs=${SECONDS_:-10}
read -r -a losses <<<"${LOSSES:-0 2}"
read -r -a cores <<<"${CORES:-2 3 4 5}"
nice=${NICE:--20}
there=kvbench$$
logs=$(mktemp -d)
trap 'ip netns del "$there" 2>/dev/null || true; rm -rf "$logs"' EXIT

# shellcheck source=frame_hosts.sh
. "$(dirname "$0")/frame_hosts.sh"
frame_hosts_up "$there" korvu_bench
loss_rule() { frame_loss "$there" korvu_bench "$1"; }

median() { sort -n | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print "n/a"}'; }
# The rates of the report lines that counted something, less the first (the run starting within it).
flowing() { { grep -o "$2=[0-9]*" "$1" || true; } | cut -d= -f2 | awk '$1 > 0' | tail -n +2; }
sum() { { grep -o "$2=[0-9]*" "$1" || true; } | cut -d= -f2 | awk '{s+=$1} END {print s+0}'; }

run() { # name loss rx-args -- tx-args -> one table row
    local name=$1 loss=$2 rx tx rxargs=() txargs=()
    shift 2
    while [ "$1" != -- ]; do rxargs+=("$1"); shift; done
    shift
    txargs=("$@")
    loss_rule "$loss"
    ip netns exec "$there" nice -n "$nice" "${rxargs[0]}" --receiver "${rxargs[@]:1}" \
        --cpus "${cores[0]}" "${cores[1]}" --msgSize "$size" --topic t >"$logs/rx" 2>&1 &
    rx=$!
    sleep 1
    nice -n "$nice" "${txargs[0]}" --sender "${txargs[@]:1}" --cpus "${cores[2]}" "${cores[3]}" \
        --msgSize "$size" --topic t >"$logs/tx" 2>&1 &
    tx=$!
    sleep "$secs"
    kill -INT "$tx" 2>/dev/null || { echo "$name: the sender ended early:" >&2; tail -5 "$logs/tx" >&2; }
    wait "$tx" || true
    sleep 1
    kill -INT "$rx" 2>/dev/null || { echo "$name: the receiver ended early:" >&2; tail -5 "$logs/rx" >&2; }
    wait "$rx" || true
    local good missed dropped
    good=$(sum "$logs/rx" 'mps(good)')
    missed=$(sum "$logs/rx" missed)
    dropped=$(frame_drops "$there" korvu_bench)
    printf '| %s | %s %% | %s | %s | %s/%s | %s | %s |\n' "$name" "$loss" "$(flowing "$logs/rx" 'mps(good)' | median)" \
        "$(flowing "$logs/tx" ' mps' | median)" "$good" "$((good + missed))" \
        "$(sum "$logs/rx" outOfOrder)" "${dropped:-0}"
}

echo "# $(date -u '+%a %d %b %Y %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg), size $size, cores ${cores[*]}"
echo "| program | loss | rx mps(good) | tx mps | delivered/sent | outOfOrder | frames dropped |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
for loss in "${losses[@]}"; do
    # The bridge's input path drops IPv4 headers without a checksum: the rnetmap sender computes them.
    run ratecheck2 "$loss" "$rc2" --netmapPort netmap:kvbr --tcpIfaceAddr 198.18.1.2 --nmResetWaitSec 0 -- \
        "$rc2" --netmapPort netmap:kva --tcpIfaceAddr 198.18.1.1 --srcIp 198.18.0.1 --dstIp 198.18.0.2 \
        --dstEthAddr "$mac" --nmResetWaitSec 0 --doChecksum true
    run ratecheck3 "$loss" "$rc3" --ifaceAddr 198.18.0.2 --udpRecvBufferBytes 4194304 -- \
        "$rc3" --ifaceAddr 198.18.0.1
done
