#!/usr/bin/env bash
# Throughput of ratecheck4 (the throughput tool over udpcast) on loopback multicast, beside two peers run in
# the same script on the same cores: DatagramProbe_bench (raw sendmmsg/recvmmsg, the kernel's ceiling) and
# ZmqPubSub_bench (ZeroMQ PUB/SUB over tcp://127.0.0.1). Everything runs in a private network namespace of
# its own with only lo in it; nothing reaches a real interface. A benchmark, not a test: never part of ctest.
#
#   bench/udpcast/run_throughput_bench.sh [--quick] [build-dir]   (default build/tput-release, built if needed)
#
# --quick: 8-byte messages only, 1 warm-up and 3 sample lines, for a developer's loop (about 40 s); the
# environment below still wins.
#
# Environment (defaults in brackets):
#   SIZES [8 64 1000]          message sizes, bytes of payload
#   CORES [2 3 5 6]            receiver engine, receiver client, sender engine, sender client; the probe uses
#                              the two engine cores, ZeroMQ all four (sub I/O, sub app, pub I/O, pub app)
#   WARMUP [3]                 report lines dropped after the first line that saw traffic
#   SAMPLES [10]               one-second report lines the medians are taken over
#   PEERS [1]                  0: ratecheck4 only
#   UNPACED [1]                1: also run ratecheck4 with the rate limiter off (its top rate, with loss)
#   RX_OPTS, TX_OPTS           extra ratecheck4 receiver / sender options, appended to the tuned ones below
#   TX_RATE_<size>             sendBytesPerSec for that size (sendBytesBurst is TX_BURST); 0 = unthrottled
#   TX_BURST [131071]
#   BATCH_<size>, OUTQ_<size>  maxSendBatch [10 datagrams' worth, at least 32] and outBufferSizePower2
#                              [16 up to 64 bytes, else 14]
#   RCVBUF [4194304]           udpRecvBufferBytes of the receiver and the probe's SO_RCVBUF
#   NICE [-20]                 niceness of every measured process: other work on the machine then yields the
#                              measured cores to them, the same way for korvu and its peers
#   KEEP_LOGS                  a directory to keep every raw log in
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [ "${KORVU_TPUT_IN_NETNS:-}" != 1 ]; then
    if [ "${1:-}" = --quick ]; then
        shift
        export SIZES=${SIZES:-8} WARMUP=${WARMUP:-1} SAMPLES=${SAMPLES:-3}
    fi
    build=${1:-$repo/build/tput-release}
    case "$build" in /*) ;; *) build=$PWD/$build ;; esac
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    targets=(ratecheck4 DatagramProbe_bench)
    if ninja -C "$build" -t targets all 2>/dev/null | grep -q '^ZmqPubSub_bench:'; then
        targets+=(ZmqPubSub_bench)
    fi
    ninja -C "$build" "${targets[@]}" >/dev/null
    if [ "$(id -u)" -ne 0 ]; then
        echo "run_throughput_bench: needs root for a private network namespace (unshare -n)" >&2
        exit 1
    fi
    export KORVU_TPUT_IN_NETNS=1 KORVU_TPUT_BUILD=$build
    exec unshare -n -- "$0"
fi

# ---- from here on: inside the private network namespace ----
build=$KORVU_TPUT_BUILD
ratecheck=$build/example/ratecheck4
probe=$build/bench/udpcast/DatagramProbe_bench
zmq=$build/bench/udpcast/ZmqPubSub_bench

# shellcheck source=../private_lo.sh
. "$here/../private_lo.sh"
private_lo_up run_throughput_bench

read -r -a sizes <<<"${SIZES:-8 64 1000}"
read -r -a cores <<<"${CORES:-2 3 5 6}"
if [ ${#cores[@]} -ne 4 ]; then
    echo "run_throughput_bench: CORES needs 4 core numbers" >&2
    exit 1
fi
for c in "${cores[@]}"; do
    if [ "$c" -ge "$(nproc)" ]; then
        echo "run_throughput_bench: core $c is not there ($(nproc) cores); set CORES" >&2
        exit 1
    fi
done
read -r -a rx_extra <<<"${RX_OPTS:-}"
read -r -a tx_extra <<<"${TX_OPTS:-}"
warmup=${WARMUP:-3}
samples=${SAMPLES:-10}
peers=${PEERS:-1}
unpaced=${UNPACED:-1}
burst=${TX_BURST:-131071}
rcvbuf=${RCVBUF:-4194304}
nice=${NICE:--20}
topic=t
mtu=1500
limit=$((mtu - 28)) # the udpcast datagram limit
runsecs=$((warmup + samples + 3))
logs=${KEEP_LOGS:-$(mktemp -d)}
mkdir -p "$logs"
[ -n "${KEEP_LOGS:-}" ] || trap 'rm -rf "$logs"' EXIT

# Tuned per size (the "paced" runs): the highest sender rate that kept missed=0 in every run here (see
# bench/README.md). The rater charges whole nanoseconds per byte, 1e9 / rate rounded down, so the exact rates
# are 1e9 / k rounded down: k = 5, 3 and 3 here (200, 333 and 333 MB/s; 11.1 M, 4.4 M and 0.33 M records
# per second at most).
default_rate() { case $1 in 8) echo 200000000 ;; 64) echo 333333333 ;; 1000) echo 333333333 ;; *) echo 0 ;; esac; }
record_size() { echo $((1 + ${#topic} + 8 + $1)); }
records_per_datagram() { echo $((limit / $(record_size "$1"))); }

# Median of the numbers on stdin (lower middle for an even count).
median() { sort -n | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print "n/a"}'; }

# The sample lines of a log: those after the first line with traffic and WARMUP more; `field` names the rate.
sample_lines() { # log field
    awk -v f="$2=" -v w="$warmup" -v n="$samples" '
        { p = index($0, f); if (!p) next; v = substr($0, p + length(f)) + 0
          if (!started) { if (v > 0) started = 1; next }
          if (skipped < w) { skipped++; next }
          if (taken < n) { print; taken++ } }' "$1"
}
field_of() { # field: the numbers after "field=" on stdin, one a line
    awk -v f="$1=" '{ p = index($0, f); if (p) print substr($0, p + length(f)) + 0 }'
}
summarise() { # log ratefield -> "median missed_total missed_max lines"
    local lines
    lines=$(sample_lines "$1" "$2")
    if [ -z "$lines" ]; then
        echo "n/a n/a n/a 0"
        return
    fi
    local med tot max cnt
    med=$(field_of "$2" <<<"$lines" | median)
    tot=$(field_of missed <<<"$lines" | awk '{s+=$1} END {print s+0}')
    max=$(field_of missed <<<"$lines" | sort -n | tail -1)
    cnt=$(wc -l <<<"$lines")
    echo "$med $tot $max $cnt"
}

stop() { # pid: SIGINT, then wait up to 5 s, then SIGKILL
    local pid=$1
    kill -INT "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# The namespace's UDP counters by name ("RcvbufErrors" ...): the namespace is ours, so they are the run's.
udp_counter() { awk -v k="$1" '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) c[$i] = i; h = 1 } else print $c[k] }' /proc/net/snmp; }

run_ratecheck() { # size tag [rate] -> logs rc-<size>-<tag>-rx.log, rc-<size>-<tag>-tx.log
    local size=$1 tag=$2 rate batch outq rx tx
    local rv="TX_RATE_$size" bv="BATCH_$size" ov="OUTQ_$size"
    rate=${3:-${!rv:-$(default_rate "$size")}}
    batch=${!bv:-$(($(records_per_datagram "$size") * 10))}
    [ "$batch" -ge 32 ] || batch=${!bv:-32}
    outq=${!ov:-$([ "$size" -le 64 ] && echo 16 || echo 14)}
    rx_cmd=(nice -n "$nice" "$ratecheck" --receiver --cpus "${cores[0]}" "${cores[1]}" --msgSize "$size" --topic "$topic"
        --udpRecvBufferBytes "$rcvbuf" "${rx_extra[@]}")
    tx_cmd=(nice -n "$nice" "$ratecheck" --sender --cpus "${cores[2]}" "${cores[3]}" --msgSize "$size" --topic "$topic"
        --maxSendBatch "$batch" --outBufferSizePower2 "$outq")
    if [ "$rate" != 0 ]; then
        tx_cmd+=(--sendBytesPerSec "$rate" --sendBytesBurst "$burst")
    fi
    tx_cmd+=("${tx_extra[@]}")
    local drops0
    drops0=$(udp_counter RcvbufErrors)
    "${rx_cmd[@]}" >"$logs/rc-$size-$tag-rx.log" 2>&1 &
    rx=$!
    sleep 0.5
    "${tx_cmd[@]}" >"$logs/rc-$size-$tag-tx.log" 2>&1 &
    tx=$!
    sleep "$runsecs"
    stop "$tx"
    sleep 0.3
    stop "$rx"
    rc_drops=$(($(udp_counter RcvbufErrors) - drops0))
    echo "ratecheck4 receiver ($tag): ${rx_cmd[*]}" >>"$logs/commands"
    echo "ratecheck4 sender ($tag):   ${tx_cmd[*]}" >>"$logs/commands"
}

run_probe() { # size
    local size=$1 dgram
    dgram=$(($(records_per_datagram "$size") * $(record_size "$size")))
    local cmd=(nice -n "$nice" "$probe" --size "$dgram" --cpus "${cores[0]}" "${cores[2]}" --seconds "$runsecs" --rcvbuf "$rcvbuf")
    "${cmd[@]}" >"$logs/probe-$size.log" 2>&1 || true
    echo "probe: ${cmd[*]}" >>"$logs/commands"
}

run_zmq() { # size
    local size=$1
    local cmd=(nice -n "$nice" "$zmq" --msgSize "$size" --cpus "${cores[@]}" --seconds "$runsecs")
    "${cmd[@]}" >"$logs/zmq-$size.log" 2>&1 || true
    echo "zeromq: ${cmd[*]}" >>"$logs/commands"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || b == "n/a" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }
millions() { awk -v a="$1" 'BEGIN { if (a == "n/a") print "n/a"; else printf "%.2f", a / 1e6 }'; }

echo "# udpcast throughput: $(date -u '+%a %d %b %Y %H:%M UTC'), $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# cores: ratecheck4 rx engine/client ${cores[0]}/${cores[1]}, tx engine/client ${cores[2]}/${cores[3]};" \
    "probe rx/tx ${cores[0]}/${cores[2]}; zeromq sub io/app ${cores[0]}/${cores[1]}, pub io/app ${cores[2]}/${cores[3]}"
echo "# medians of $samples one-second lines after $warmup warm-up lines; missed = total over those lines (max line)"
have_zmq=0
[ "$peers" = 1 ] && [ -x "$zmq" ] && have_zmq=1
[ "$peers" = 1 ] && [ ! -x "$zmq" ] && echo "# ZeroMQ peer not built (libzmq missing): its columns are n/a"

rows=() unrows=()
for size in "${sizes[@]}"; do
    run_ratecheck "$size" paced
    read -r rc_med rc_miss rc_max rc_n <<<"$(summarise "$logs/rc-$size-paced-rx.log" 'mps(good)')"
    read -r tx_med _ _ _ <<<"$(summarise "$logs/rc-$size-paced-tx.log" mps)"
    paced_drops=$rc_drops
    if [ "$unpaced" = 1 ]; then
        run_ratecheck "$size" unpaced 0
        read -r un_med un_miss un_max _ <<<"$(summarise "$logs/rc-$size-unpaced-rx.log" 'mps(good)')"
        read -r untx_med _ _ _ <<<"$(summarise "$logs/rc-$size-unpaced-tx.log" mps)"
        unrows+=("$size $un_med $un_miss $un_max $untx_med $rc_drops")
    fi
    pr_med=n/a pr_miss=n/a pr_max=n/a zm_med=n/a zm_miss=n/a zm_max=n/a
    if [ "$peers" = 1 ]; then
        run_probe "$size"
        read -r pr_med pr_miss pr_max _ <<<"$(summarise "$logs/probe-$size.log" dps)"
        if [ "$have_zmq" = 1 ]; then
            run_zmq "$size"
            read -r zm_med zm_miss zm_max _ <<<"$(summarise "$logs/zmq-$size.log" mps)"
        fi
    fi
    rpd=$(records_per_datagram "$size")
    ceiling=$(awk -v p="$pr_med" -v r="$rpd" 'BEGIN { if (p == "n/a") print "n/a"; else print p * r }')
    rows+=("$size $rc_med $rc_miss $rc_max $rc_n $tx_med $pr_med $pr_miss $pr_max $rpd $ceiling $zm_med $zm_miss $zm_max")
    echo "# size $size: paced ratecheck4 run: the kernel dropped $paced_drops datagrams at the receive socket" \
        "(RcvbufErrors), whole run including warm-up"
    grep -h -v -e 'mps' -e 'auto set' "$logs/rc-$size-"*.log | sed "s/^/# size $size: /" || true
done

echo
echo "| size | ratecheck4 mps(good), M | missed (max/s) | sender mps, M | probe dps, k | probe missed (max/s) | records/datagram | probe records/s, M | ratecheck4/probe | zeromq mps, M | zeromq missed (max/s) | ratecheck4/zeromq |"
echo "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
for row in "${rows[@]}"; do
    read -r size rc_med rc_miss rc_max rc_n tx_med pr_med pr_miss pr_max rpd ceiling zm_med zm_miss zm_max <<<"$row"
    printf '| %s B | %s | %s (%s) | %s | %s | %s (%s) | %s | %s | %s | %s | %s (%s) | %s |\n' \
        "$size" "$(millions "$rc_med")" "$rc_miss" "$rc_max" "$(millions "$tx_med")" \
        "$(awk -v a="$pr_med" 'BEGIN { if (a == "n/a") print a; else printf "%.0f", a / 1e3 }')" "$pr_miss" "$pr_max" \
        "$rpd" "$(millions "$ceiling")" "$(ratio "$rc_med" "$ceiling")" "$(millions "$zm_med")" "$zm_miss" "$zm_max" \
        "$(ratio "$rc_med" "$zm_med")"
    [ "$rc_n" = "$samples" ] || echo "# size $size: only $rc_n ratecheck4 sample lines"
done

if [ ${#unrows[@]} -gt 0 ]; then
    echo
    echo "ratecheck4 with the rate limiter off (the sender as fast as it goes; loss expected):"
    echo
    echo "| size | ratecheck4 mps(good), M | missed (max/s) | sender mps, M | kernel receive drops (whole run) |"
    echo "| ---: | ---: | ---: | ---: | ---: |"
    for row in "${unrows[@]}"; do
        read -r size un_med un_miss un_max untx_med drops <<<"$row"
        printf '| %s B | %s | %s (%s) | %s | %s |\n' "$size" "$(millions "$un_med")" "$un_miss" "$un_max" \
            "$(millions "$untx_med")" "$drops"
    done
fi

echo
# The goals take the faster of the paced and the unpaced run among those with missed=0 (paced if neither).
best_of() { # size paced_rate paced_missed -> "rate missed setting"
    local row s un_med un_miss
    for row in "${unrows[@]}"; do
        read -r s un_med un_miss _ <<<"$row"
        if [ "$s" = "$1" ] && [ "$un_miss" = 0 ] && awk -v a="$un_med" -v b="$2" -v m="$3" \
            'BEGIN { exit !(a != "n/a" && (m != 0 || b == "n/a" || a > b)) }'; then
            echo "$un_med 0 unpaced"
            return
        fi
    done
    echo "$2 $3 paced"
}
for row in "${rows[@]}"; do
    read -r size rc_med rc_miss _ _ _ _ _ _ _ ceiling zm_med _ _ <<<"$row"
    read -r rc_med rc_miss setting <<<"$(best_of "$size" "$rc_med" "$rc_miss")"
    g1=$(awk -v a="$rc_med" -v b="$ceiling" 'BEGIN { print (a != "n/a" && b != "n/a" && a >= 0.8 * b) ? "met" : "NOT met" }')
    line="goal size $size ($setting run): records/s >= 0.8 x probe records/s: $g1 ($(ratio "$rc_med" "$ceiling"))"
    if [ "$size" = 8 ]; then
        g2=$(awk -v a="$rc_med" -v b="$zm_med" -v m="$rc_miss" \
            'BEGIN { print (a != "n/a" && b != "n/a" && a >= 3 * b && m == 0) ? "met" : "NOT met" }')
        line="$line; >= 3 x zeromq with missed=0: $g2 ($(ratio "$rc_med" "$zm_med"), missed $rc_miss)"
    fi
    echo "$line"
done
echo
echo "# commands:"
sed -e "s|$build/||" -e 's/^/#   /' "$logs/commands"
