#!/usr/bin/env bash
# Throughput of ratecheck1 (the throughput tool over tcpcast) on loopback, beside two peers run in the same
# script on the same cores: TcpProbe_bench (one writer of the same records in large writes, one reader that
# cuts them: the kernel's TCP ceiling) and ZmqPubSub_bench (ZeroMQ PUB/SUB over tcp://127.0.0.1). Adverts go by
# multicast on lo. Everything runs in a private network namespace with only lo in it. A benchmark, not a test.
#
#   bench/tcpcast/run_throughput_bench.sh [--quick] [build-dir]   (default build/release, built if needed)
#
# --quick: 8-byte messages only, 1 warm-up and 3 sample lines (well under a minute); the environment wins.
#
# Environment (defaults in brackets):
#   SIZES [8 64 1000]   message sizes, bytes of payload
#   CORES [2 3 5 6]     receiver engine, receiver client, sender engine, sender client; the probe uses the two
#                       engine cores, ZeroMQ all four (sub I/O, sub app, pub I/O, pub app)
#   WARMUP [2]          report lines dropped after the first line that saw traffic
#   SAMPLES [8]         one-second report lines the medians are taken over
#   NICE [-20]          niceness of every measured process
#   RX_OPTS [none]      extra ratecheck1 receiver options
#   TX_OPTS [--mtu 65535 --maxSendBatch 4096 --outBufferSizePower2 16]
#                       extra ratecheck1 sender options: by default batch entries of up to 64 KiB (the mtu bounds
#                       an entry of records without attachment) and up to 4096 records in flight; the empty
#                       text runs the defaults (entries of mtu - 40 = 1460 bytes, 60 records)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [ "${KORVU_TCPB_IN_NETNS:-}" != 1 ]; then
    if [ "${1:-}" = --quick ]; then
        shift
        export SIZES=${SIZES:-8} WARMUP=${WARMUP:-1} SAMPLES=${SAMPLES:-3}
    fi
    build=${1:-$repo/build/release}
    case "$build" in /*) ;; *) build=$PWD/$build ;; esac
    [ -f "$build/build.ninja" ] || cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    targets=(ratecheck1 TcpProbe_bench)
    ninja -C "$build" -t targets all 2>/dev/null | grep -q '^ZmqPubSub_bench:' && targets+=(ZmqPubSub_bench)
    ninja -C "$build" "${targets[@]}" >/dev/null
    [ "$(id -u)" -eq 0 ] || { echo "run_throughput_bench: needs root for unshare -n" >&2; exit 1; }
    export KORVU_TCPB_IN_NETNS=1 KORVU_TCPB_BUILD=$build
    exec unshare -n -- "$0"
fi

build=$KORVU_TCPB_BUILD
ratecheck=$build/example/ratecheck1
probe=$build/bench/tcpcast/TcpProbe_bench
zmq=$build/bench/udpcast/ZmqPubSub_bench
# shellcheck source=../private_lo.sh
. "$here/../private_lo.sh"
private_lo_up run_throughput_bench

read -r -a sizes <<<"${SIZES:-8 64 1000}"
read -r -a cores <<<"${CORES:-2 3 5 6}"
[ ${#cores[@]} -eq 4 ] || { echo "run_throughput_bench: CORES needs 4 core numbers" >&2; exit 1; }
read -r -a rx_extra <<<"${RX_OPTS:-}"
read -r -a tx_extra <<<"${TX_OPTS---mtu 65535 --maxSendBatch 4096 --outBufferSizePower2 16}"
warmup=${WARMUP:-2}
samples=${SAMPLES:-8}
nice=${NICE:--20}
runsecs=$((warmup + samples + 3))
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

median() { sort -n | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print "n/a"}'; }
sample_lines() { # log field: the lines after the first with traffic and WARMUP more
    awk -v f="$2=" -v w="$warmup" -v n="$samples" '
        { p = index($0, f); if (!p) next; v = substr($0, p + length(f)) + 0
          if (!started) { if (v > 0) started = 1; next }
          if (skipped < w) { skipped++; next }
          if (taken < n) { print; taken++ } }' "$1"
}
field_of() { awk -v f="$1=" '{ p = index($0, f); if (p) print substr($0, p + length(f)) + 0 }'; }
summarise() { # log ratefield -> "median missed_total lines"
    local lines
    lines=$(sample_lines "$1" "$2")
    [ -n "$lines" ] || { echo "n/a n/a 0"; return; }
    echo "$(field_of "$2" <<<"$lines" | median) $(field_of missed <<<"$lines" | awk '{s+=$1} END {print s+0}') $(wc -l <<<"$lines")"
}
stop() {
    kill -INT "$1" 2>/dev/null || return 0
    for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || b == "n/a" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }
millions() { awk -v a="$1" 'BEGIN { if (a == "n/a") print "n/a"; else printf "%.2f", a / 1e6 }'; }

echo "# tcpcast throughput: $(date -u '+%a %d %b %Y %H:%M UTC'), $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# cores: ratecheck1 rx engine/client ${cores[0]}/${cores[1]}, tx engine/client ${cores[2]}/${cores[3]};" \
    "probe reader/writer ${cores[0]}/${cores[2]}; zeromq sub io/app ${cores[0]}/${cores[1]}, pub io/app ${cores[2]}/${cores[3]}"
echo "# medians of $samples one-second lines after $warmup warm-up lines; missed = total over those lines"
rows=()
for size in "${sizes[@]}"; do
    nice -n "$nice" "$ratecheck" --receiver --cpus "${cores[0]}" "${cores[1]}" --msgSize "$size" "${rx_extra[@]}" \
        >"$logs/rx-$size.log" 2>&1 &
    rx=$!
    sleep 0.5
    nice -n "$nice" "$ratecheck" --sender --cpus "${cores[2]}" "${cores[3]}" --msgSize "$size" "${tx_extra[@]}" \
        >"$logs/tx-$size.log" 2>&1 &
    tx=$!
    sleep "$runsecs"
    stop "$tx"
    sleep 0.3
    stop "$rx"
    read -r rc_med rc_miss rc_n <<<"$(summarise "$logs/rx-$size.log" 'mps(good)')"
    nice -n "$nice" "$probe" --msgSize "$size" --cpus "${cores[0]}" "${cores[2]}" --seconds "$runsecs" \
        >"$logs/probe-$size.log" 2>&1 || true
    read -r pr_med pr_miss _ <<<"$(summarise "$logs/probe-$size.log" mps)"
    zm_med=n/a zm_miss=n/a
    if [ -x "$zmq" ]; then
        nice -n "$nice" "$zmq" --msgSize "$size" --cpus "${cores[@]}" --seconds "$runsecs" >"$logs/zmq-$size.log" 2>&1 || true
        read -r zm_med zm_miss _ <<<"$(summarise "$logs/zmq-$size.log" mps)"
    fi
    rows+=("$size $rc_med $rc_miss $rc_n $pr_med $pr_miss $zm_med $zm_miss")
    grep -h -e CRITICAL -e WARNING "$logs/rx-$size.log" "$logs/tx-$size.log" | sed "s/^/# size $size: /" | head -5 || true
done

echo
echo "| size | ratecheck1 mps(good), M | missed | raw TCP probe records/s, M | probe missed | ratecheck1/probe | zeromq mps, M | zeromq missed | ratecheck1/zeromq |"
echo "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
for row in "${rows[@]}"; do
    read -r size rc_med rc_miss rc_n pr_med pr_miss zm_med zm_miss <<<"$row"
    printf '| %s B | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$size" "$(millions "$rc_med")" "$rc_miss" \
        "$(millions "$pr_med")" "$pr_miss" "$(ratio "$rc_med" "$pr_med")" "$(millions "$zm_med")" "$zm_miss" \
        "$(ratio "$rc_med" "$zm_med")"
    [ "$rc_n" = "$samples" ] || echo "# size $size: only $rc_n ratecheck1 sample lines"
done
echo
for row in "${rows[@]}"; do
    read -r size rc_med rc_miss _ pr_med _ zm_med _ <<<"$row"
    g1=$(awk -v a="$rc_med" -v b="$pr_med" 'BEGIN { print (a != "n/a" && b != "n/a" && a >= 0.5 * b) ? "met" : "NOT met" }')
    line="goal size $size: records/s >= 0.5 x raw probe: $g1 ($(ratio "$rc_med" "$pr_med"))"
    if [ "$size" = 8 ]; then
        g2=$(awk -v a="$rc_med" -v b="$zm_med" -v m="$rc_miss" \
            'BEGIN { print (a != "n/a" && b != "n/a" && a >= 3 * b && m == 0) ? "met" : "NOT met" }')
        line="$line; >= 3 x zeromq with missed=0: $g2 ($(ratio "$rc_med" "$zm_med"), missed $rc_miss)"
    fi
    echo "$line"
done
