#!/usr/bin/env bash
# Round trip of echotimer2 (the round-trip tool over udpcast) on loopback multicast, beside two peers run in
# the same script on the same cores: RawPingPong_bench (a busy-polling UDP ping-pong with nothing between the
# sockets, the floor; unicast and multicast) and sockperf ping-pong (Debian package sockperf; it reports half
# the round trip, doubled here). Everything runs in a private network namespace of its own with only lo in
# it; nothing reaches a real interface. A benchmark, not a test: never part of ctest.
#
#   bench/latency/run_latency_bench.sh [--quick] [build-dir]   (default build/echo-release, built if needed)
#
# --quick: one run of 3 s at 10000 Balls/s and 16 bytes, for a developer's loop (about 20 s); the environment
# below still wins.
#
# Environment (defaults in brackets):
#   RATES [1000 10000]       Balls per second
#   SIZES [16 256]           Ball size, bytes of payload
#   RUN_SECONDS [6]          length of each run; the first second is warm-up and not measured
#   REPEAT [2]               runs of each case
#   CORES [2 3 4 5 6 7]      ponger: receive engine, send engine, client; pinger: the same. The raw ping-pong
#                            and sockperf put their ponger / server on the ponger's client core and their
#                            pinger / client on the pinger's client core
#   PEERS [1]                0: echotimer2 only
#   NICE [-20]               nice value of every measured program: on a machine that other jobs keep busy, a
#                            busy-polling thread at nice 0 waits milliseconds for its turn on every hop
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [ "${KORVU_LAT_IN_NETNS:-}" != 1 ]; then
    if [ "${1:-}" = --quick ]; then
        shift
        export RATES=${RATES:-10000} SIZES=${SIZES:-16} RUN_SECONDS=${RUN_SECONDS:-3} REPEAT=${REPEAT:-1}
    fi
    build=${1:-$repo/build/echo-release}
    case "$build" in /*) ;; *) build=$PWD/$build ;; esac
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    ninja -C "$build" echotimer2 RawPingPong_bench >/dev/null
    if [ "$(id -u)" -ne 0 ]; then
        echo "run_latency_bench: needs root for a private network namespace (unshare -n)" >&2
        exit 1
    fi
    exec unshare -n -- env KORVU_LAT_IN_NETNS=1 KORVU_LAT_BUILD="$build" bash "$0"
fi

build=$KORVU_LAT_BUILD
et=$build/example/echotimer2
raw=$build/bench/latency/RawPingPong_bench
RATES=${RATES:-1000 10000}
SIZES=${SIZES:-16 256}
SECONDS_=${RUN_SECONDS:-6}
REPEAT=${REPEAT:-2}
PEERS=${PEERS:-1}
niced=(nice -n "${NICE:--20}")
read -r -a cores <<<"${CORES:-2 3 4 5 6 7}"
ncpu=$(nproc)
for i in "${!cores[@]}"; do
    cores[$i]=$((cores[i] % ncpu))
done
pong_cpus="${cores[0]} ${cores[1]} ${cores[2]}"
ping_cpus="${cores[3]} ${cores[4]} ${cores[5]}"
pong_core=${cores[2]}
ping_core=${cores[5]}

# shellcheck source=../private_lo.sh
. "$here/../private_lo.sh"
private_lo_up run_latency_bench

sockperf_bin=$(command -v sockperf || true)
if [ "$PEERS" = 1 ] && [ -z "$sockperf_bin" ]; then
    echo "run_latency_bench: sockperf not found (Debian: sockperf): its column is skipped"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Waits (at most 10 s) until a file holds a text.
await() {
    for _ in $(seq 100); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "run_latency_bench: no '$2' in $1:" >&2
    cat "$1" >&2
    return 1
}

# Seconds as the tool prints them (0.000012345) to microseconds.
to_us() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1e6 }'; }

# echotimer2 pinger against a ponger: prints "mean_us min_us samples/sent".
run_echotimer2() {
    local rate=$1 size=$2
    "${niced[@]}" "$et" --cpus $pong_cpus --msgSize "$size" >"$tmp/pong" 2>&1 &
    local pong=$!
    if ! await "$tmp/pong" "Started, press ctrl-c"; then
        kill -INT "$pong" 2>/dev/null || true
        wait "$pong" || true
        return 1
    fi
    sleep 0.5 # the ponger's receive engine takes its subscription on its first passes
    timeout $((SECONDS_ + 30)) "${niced[@]}" "$et" -r ping --cpus $ping_cpus --msgSize "$size" --msgPerSec "$rate" --skipFirst "$rate" \
        --runTime "$SECONDS_" >"$tmp/ping" 2>&1 || true
    kill -INT "$pong"
    wait "$pong" || true
    local line
    line=$(grep '^round trip time' "$tmp/ping" || true)
    if [[ ! $line =~ \(([0-9]+)/([0-9]+)\):mean=([0-9.]+).*min=([0-9.]+) ]]; then
        echo "- - ${line:-no-report}"
        return 0
    fi
    echo "$(to_us "${BASH_REMATCH[3]}") $(to_us "${BASH_REMATCH[4]}") ${BASH_REMATCH[1]}/${BASH_REMATCH[2]}"
}

# The raw floor: prints "mean_us min_us p99_us". shared 1: one port both ways, as echotimer2's one group and port.
run_raw() {
    local rate=$1 size=$2 mcast=$3 shared=${4:-0} out
    out=$("${niced[@]}" "$raw" --size "$size" --rate "$rate" --cpus "$ping_core" "$pong_core" --seconds "$SECONDS_" \
        --warmup "$rate" --mcast "$mcast" --shared "$shared")
    awk '{ for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
           printf "%.1f %.1f %.1f\n", v["mean_us"], v["min_us"], v["p99_us"] }' <<<"$out"
}

# sockperf ping-pong, its half round trips doubled: prints "mean_us min_us".
run_sockperf() {
    local rate=$1 size=$2
    "${niced[@]}" taskset -c "$pong_core" "$sockperf_bin" server -i 127.0.0.1 -p 11711 >"$tmp/sps" 2>&1 &
    local srv=$!
    sleep 1
    "${niced[@]}" taskset -c "$ping_core" "$sockperf_bin" ping-pong -i 127.0.0.1 -p 11711 -m "$size" --mps "$rate" \
        -t "$SECONDS_" >"$tmp/spc" 2>&1 || true
    kill -KILL "$srv" 2>/dev/null || true # it outlives a TERM while blocked in its receive
    wait "$srv" 2>/dev/null || true
    local avg min
    avg=$(sed -n 's/.*avg-lat[a-z]*= *\([0-9.]*\).*/\1/p' "$tmp/spc" | head -1)
    min=$(sed -n 's/.*<MIN> observation = *\([0-9.]*\).*/\1/p' "$tmp/spc" | head -1)
    if [ -z "$avg" ] || [ -z "$min" ]; then
        echo "- -"
        return 0
    fi
    awk -v a="$avg" -v m="$min" 'BEGIN { printf "%.1f %.1f\n", 2 * a, 2 * m }'
}

echo "# $(date -u '+%F %H:%M UTC'), $(nproc) cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# cores: ponger $pong_cpus, pinger $ping_cpus; ${SECONDS_} s runs, 1 s warm-up; ${niced[*]}; microseconds"
# Busy threads of other programs at a negative nice share our cores on equal terms: name them beside the figures.
others=$(ps -eLo psr=,ni=,pcpu=,comm= | awk '$2 ~ /^-/ && $3 > 20 { printf " %s(cpu %s)", $4, $1 }')
echo "# other busy threads at negative nice:${others:- none}"
printf '%-6s %-5s %-3s | %-22s | %-17s | %-17s | %-17s | %-11s | %-8s | %s\n' rate size run "echotimer2 mean min" \
    "raw mean min p99" "raw-mc mean min p99" "raw-mc1 mean min p99" "sockperf" "/raw mean" "/raw-mc mean min"
for rate in $RATES; do
    for size in $SIZES; do
        for run in $(seq "$REPEAT"); do
            read -r etm etmin etn < <(run_echotimer2 "$rate" "$size")
            rawm=- rawmin=- rawp99=- mcm=- mcmin=- mcp99=- m1m=- m1min=- m1p99=- spm=- spmin=- ratio=- mcratio=-
            if [ "$PEERS" = 1 ]; then
                read -r rawm rawmin rawp99 < <(run_raw "$rate" "$size" 0)
                read -r mcm mcmin mcp99 < <(run_raw "$rate" "$size" 1)
                read -r m1m m1min m1p99 < <(run_raw "$rate" "$size" 1 1)
                if [ -n "$sockperf_bin" ]; then
                    read -r spm spmin < <(run_sockperf "$rate" "$size")
                fi
                ratio=$(awk -v a="$etm" -v b="$rawm" 'BEGIN { if (b + 0 > 0 && a + 0 > 0) printf "%.2f", a / b; else print "-" }')
                mcratio=$(awk -v a="$etm" -v b="$mcm" -v c="$etmin" -v d="$mcmin" \
                    'BEGIN { if (b + 0 > 0 && d + 0 > 0) printf "%.2f %.2f", a / b, c / d; else print "-" }')
            fi
            printf '%-6s %-5s %-3s | %-22s | %-17s | %-17s | %-17s | %-11s | %-8s | %s\n' "$rate" "$size" "$run" \
                "$etm $etmin ($etn)" "$rawm $rawmin $rawp99" "$mcm $mcmin $mcp99" "$m1m $m1min $m1p99" "$spm $spmin" \
                "$ratio" "$mcratio"
        done
    done
done
