#!/usr/bin/env bash
# The netmap programs beside their socket counterparts, over one veth pair between two network namespaces
# (kva 198.18.0.1 here, kvb 198.18.0.2 in a namespace of the script's own; fixed MACs, static neighbours, no
# IPv6), one run each, pinned, in the same script run:
#   - throughput at each size: ratecheck5 (AF_PACKET ports netmap:kva -> netmap:kvb), ratecheck4 (udpcast,
#     multicast over the same pair) and DatagramProbe_bench (raw sendmmsg/recvmmsg of full datagrams across the
#     pair); msgs/s as the receivers counted them, missed beside. Each tool runs down a ladder of paces
#     (sendBytesPerSec, unpaced first) and is reported at the fastest one its receiver missed nothing at, so
#     neither is held below what it can carry whole nor credited with what it loses;
#   - round trip: echotimer3 (its test build echotimer3_veth, whose overlay names the two hosts' addresses),
#     echotimer2 (udpcast) and RawPingPong_bench (busy-polled UDP, unicast, the floor), pinger here, ponger there.
# Root; nothing reaches a real interface. A benchmark, not a test: never part of ctest.
#
#   bench/netmap/run_netmap_bench.sh [build-dir]   (default build/release; the programs must be built there)
#
# Environment (defaults in brackets):
#   SIZES [8 64]          payload bytes of the throughput runs
#   SECONDS_ [8]          length of each throughput run; the median of its last 4 report lines is taken
#   CORES [2 3 4 5]       receiver engine, receiver client, sender engine, sender client (the probe: 2 and 4)
#   PACES [0 1000000000 500000000 333333333 250000000 200000000 125000000]   the ladder, bytes a second
#                         (burst 131071), 0 unpaced; every step tried is printed to standard error
#   TPUT [1] LAT [1]      0: leave out the throughput or the round-trip part
#   RATE [10000] LAT_SIZE [16] LAT_SECONDS [6]   Balls a second, Ball size, round-trip run length
#   LAT_CORES [2 3 4 5 6 7]   ponger: receive engine, send engine, client; pinger: the same
#   CTL_CORES [0 1]       where the script and the programs' unpinned threads (main, logger) run, away from the
#                         pinned engines and clients they would otherwise preempt
#   NICE [-20]            nice value of every measured program
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [ "${KORVU_NMB_IN_NETNS:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "run_netmap_bench: needs root for unshare -n" >&2; exit 1; }
    build=$(realpath "${1:-$repo/build/release}")
    exec unshare -n -- env KORVU_NMB_IN_NETNS=1 KORVU_NMB_BUILD="$build" \
        taskset -c "$(tr ' ' , <<<"${CTL_CORES:-0 1}")" bash "$0"
fi
build=$KORVU_NMB_BUILD
rc5=$build/example/ratecheck5
rc4=$build/example/ratecheck4
et3=$build/tests/integration/echotimer3_veth
et2=$build/example/echotimer2
probe=$build/bench/udpcast/DatagramProbe_bench
raw=$build/bench/latency/RawPingPong_bench
for b in "$rc5" "$rc4" "$et3" "$et2" "$probe" "$raw"; do
    [ -x "$b" ] || { echo "run_netmap_bench: $b is not built" >&2; exit 1; }
done

read -r -a sizes <<<"${SIZES:-8 64}"
secs=${SECONDS_:-8}
read -r -a cores <<<"${CORES:-2 3 4 5}"
read -r -a lat <<<"${LAT_CORES:-2 3 4 5 6 7}"
niced=(nice -n "${NICE:--20}")
ns=kvbench$$
a_mac=02:00:00:12:00:01
b_mac=02:00:00:12:00:02
logs=$(mktemp -d)
trap 'ip netns del "$ns" 2>/dev/null || true; rm -rf "$logs"' EXIT

ip link set lo up
ip netns add "$ns"
inb() { ip netns exec "$ns" "$@"; } # not for a background program: kill its pid, not a subshell's
ip link add kva address $a_mac type veth peer name kvb address $b_mac netns "$ns"
echo 1 >/proc/sys/net/ipv6/conf/kva/disable_ipv6
inb sh -c 'echo 1 >/proc/sys/net/ipv6/conf/kvb/disable_ipv6'
ip addr add 198.18.0.1/24 dev kva
ip neigh replace 198.18.0.2 lladdr $b_mac dev kva nud permanent
ip link set kva up multicast on
ip route replace 224.0.0.0/4 dev kva
inb ip link set lo up
inb ip addr add 198.18.0.2/24 dev kvb
inb ip neigh replace 198.18.0.1 lladdr $a_mac dev kvb nud permanent
inb ip link set kvb up multicast on
inb ip route replace 224.0.0.0/4 dev kvb

# A tool pins its threads only to cores of the mask it starts with: each starts allowed the control cores and its
# own (taskset -c "$ctl,..."), and once it runs, its main thread, the one it leaves unpinned, goes back to the
# control cores.
ctl=$(tr ' ' , <<<"${CTL_CORES:-0 1}")
settle() { taskset -p -c "$ctl" "$1" >/dev/null 2>&1 || true; } # pid of a running tool

median() { sort -n | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print "n/a"}'; }
last4() { grep -o "$2=[0-9]*" "$1" | tail -4 | cut -d= -f2; }
await() { # file text: waits at most 30 s
    for _ in $(seq 300); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "run_netmap_bench: no '$2' in $1" >&2
    return 1
}

# A receiver there, a sender here, for secs seconds: "mps(good) missed".
throughput() { # program, receiver options, sender options (each one word, split here)
    local bin=$1 rx tx p
    read -r -a rxo <<<"$2"
    read -r -a txo <<<"$3"
    ip netns exec "$ns" "${niced[@]}" taskset -c "$ctl,${cores[0]},${cores[1]}" \
        "$bin" --receiver --cpus "${cores[0]}" "${cores[1]}" "${rxo[@]}" >"$logs/rx" 2>&1 &
    rx=$!
    await "$logs/rx" "mps(good)="
    settle "$rx"
    "${niced[@]}" taskset -c "$ctl,${cores[2]},${cores[3]}" \
        "$bin" --sender --cpus "${cores[2]}" "${cores[3]}" "${txo[@]}" >"$logs/tx" 2>&1 &
    tx=$!
    await "$logs/tx" " mps="
    settle "$tx"
    sleep "$secs"
    for p in "$tx" "$rx"; do # the sender first, then what the receiver still takes in
        kill -INT "$p"
        wait "$p" || true
        sleep 0.3
    done
    echo "$(last4 "$logs/rx" 'mps(good)' | median) $(last4 "$logs/rx" missed | awk '{s+=$1} END {print s+0}')"
}

probe_run() { # datagram bytes, records a datagram: "msgs/s missed"
    local out dps missed
    out=$(timeout $((secs + 20)) "${niced[@]}" "$probe" --size "$1" --cpus "${cores[0]}" "${cores[2]}" \
        --seconds "$secs" --iface 198.18.0.1 --rxIface 198.18.0.2 --rxNetns "$ns" --rcvbuf 4194304)
    dps=$(grep -o 'dps=[0-9]*' <<<"$out" | grep -v sent | tail -4 | cut -d= -f2 | median)
    missed=$(grep -o ' missed=[0-9]*' <<<"$out" | tail -4 | cut -d= -f2 | awk '{s+=$1} END {print s+0}')
    echo "$((dps * $2)) $missed"
}

tx_frames="--netmapPort netmap:kva --nmResetWaitSec 0 --srcIp 198.18.0.1 --dstIp 198.18.0.2 --dstEthAddr $b_mac"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# The fastest pace of the ladder (unpaced first) at which a program's receiver missed nothing: "mps missed pace".
best_pace() { # program, receiver options, sender options
    local pace m x
    for pace in "${paces[@]}"; do
        local rate=""
        [ "$pace" != 0 ] && rate="--sendBytesPerSec $pace --sendBytesBurst 131071"
        throughput "$1" "$2" "$3 $rate" >"$logs/out"
        read -r m x <"$logs/out"
        echo "#   $(basename "$1") $size B, pace ${pace/#0/none}: $m msgs/s, missed $x" >&2
        if [ "$x" = 0 ]; then
            echo "$m $x $pace"
            return 0
        fi
    done
    echo "$m $x $pace"
}

if [ "${TPUT:-1}" = 1 ]; then
    read -r -a paces <<<"${PACES:-0 1000000000 500000000 333333333 250000000 200000000 125000000}"
    echo "# $(date -u '+%a %d %b %Y %H:%M UTC'), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
        "kernel $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "| size | ratecheck5 msgs/s (missed, pace B/s) | ratecheck4 msgs/s (missed, pace B/s) | raw UDP probe msgs/s (missed) | rc5/rc4 | rc5/probe |"
    echo "| ---: | ---: | ---: | ---: | ---: | ---: |"
    for size in "${sizes[@]}"; do
        record=$((1 + 1 + 8 + size))
        per_frame=$(((1472 - 42) / record))
        per_dgram=$((1472 / record))
        read -r m5 x5 p5 < <(best_pace "$rc5" "--msgSize $size --netmapPort netmap:kvb --nmResetWaitSec 0" \
            "--msgSize $size $tx_frames --maxSendBatch $per_frame --outBufferSizePower2 16")
        read -r m4 x4 p4 < <(best_pace "$rc4" "--msgSize $size --ifaceAddr 198.18.0.2 --udpRecvBufferBytes 4194304" \
            "--msgSize $size --ifaceAddr 198.18.0.1 --maxSendBatch $((per_dgram * 10)) --outBufferSizePower2 16")
        probe_run $((per_dgram * record)) "$per_dgram" >"$logs/out"
        read -r mp xp <"$logs/out"
        echo "| $size B | $m5 ($x5, ${p5/#0/none}) | $m4 ($x4, ${p4/#0/none}) | $mp ($xp) | $(ratio "$m5" "$m4") | $(ratio "$m5" "$mp") |"
    done
fi

# Round trip: "mean_us min_us samples/sent" of a pinger here against a ponger there.
to_us() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1e6 }'; }
roundtrip() { # program, ponger options, pinger options
    local bin=$1 pong ping line
    read -r -a po <<<"$2"
    read -r -a pi <<<"$3"
    ip netns exec "$ns" "${niced[@]}" taskset -c "$ctl,${lat[0]},${lat[1]},${lat[2]}" \
        "$bin" --cpus "${lat[0]}" "${lat[1]}" "${lat[2]}" --msgSize "${LAT_SIZE:-16}" "${po[@]}" >"$logs/pong" 2>&1 &
    pong=$!
    await "$logs/pong" "Started, press ctrl-c"
    settle "$pong"
    sleep 0.5 # a udpcast ponger takes its subscription on its first passes
    "${niced[@]}" taskset -c "$ctl,${lat[3]},${lat[4]},${lat[5]}" \
        "$bin" -r ping --cpus "${lat[3]}" "${lat[4]}" "${lat[5]}" \
        --msgSize "${LAT_SIZE:-16}" --msgPerSec "${RATE:-10000}" --skipFirst "${RATE:-10000}" \
        --runTime "${LAT_SECONDS:-6}" "${pi[@]}" >"$logs/ping" 2>&1 &
    ping=$!
    await "$logs/ping" "Started with the first" && settle "$ping"
    timeout $((${LAT_SECONDS:-6} + 60)) tail --pid="$ping" -f /dev/null || kill -KILL "$ping" 2>/dev/null || true
    wait "$ping" || true
    kill -INT "$pong"
    wait "$pong" || true
    line=$(grep '^round trip time' "$logs/ping" || true)
    if [[ ! $line =~ \(([0-9]+)/([0-9]+)\):mean=([0-9.]+).*min=([0-9.]+) ]]; then
        echo "- - ${line:-no-report}"
        return 0
    fi
    echo "$(to_us "${BASH_REMATCH[3]}") $(to_us "${BASH_REMATCH[4]}") ${BASH_REMATCH[1]}/${BASH_REMATCH[2]}"
}

[ "${LAT:-1}" = 1 ] || exit 0
echo
echo "| round trip, ${LAT_SIZE:-16} B at ${RATE:-10000}/s | mean us | min us | samples/sent |"
echo "| --- | ---: | ---: | ---: |"
roundtrip "$et3" "-I netmap:kvb" "-I netmap:kva" >"$logs/out"
read -r e3m e3n e3s <"$logs/out"
echo "| echotimer3 | $e3m | $e3n | $e3s |"
roundtrip "$et2" "-I 198.18.0.2" "-I 198.18.0.1" >"$logs/out"
read -r e2m e2n e2s <"$logs/out"
echo "| echotimer2 | $e2m | $e2n | $e2s |"
out=$("${niced[@]}" "$raw" --size "${LAT_SIZE:-16}" --rate "${RATE:-10000}" --cpus "${lat[5]}" "${lat[2]}" \
    --seconds "${LAT_SECONDS:-6}" --warmup "${RATE:-10000}" --pingIp 198.18.0.1 --pongIp 198.18.0.2 --pongNetns "$ns")
echo "| raw busy-poll UDP | $(grep -o 'mean_us=[0-9.]*' <<<"$out" | cut -d= -f2) |" \
    "$(grep -o 'min_us=[0-9.]*' <<<"$out" | cut -d= -f2) | $(grep -o 'samples=[0-9]*' <<<"$out" | cut -d= -f2) |"
