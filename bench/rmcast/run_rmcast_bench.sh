#!/usr/bin/env bash
# rmcast between two network namespaces joined by one veth pair (198.18.0.1 sends, 198.18.0.2 receives), with
# an nftables rule in the receiver's namespace dropping a share of every UDP datagram that arrives there, the
# same rule for every system measured: ratecheck3 (the throughput tool over rmcast) beside three peers doing
# the same job (ZeroMQ PUB/SUB over epgm://, a NORM stream, Cyclone DDS's ddsperf reliable pub/sub), then the
# round trip of echotimer1 beside echotimer2, ddsperf ping/pong and the raw busy-poll UDP floor over the same
# veth without loss. The script's own namespace (unshare -n) holds the sending end; nothing touches a real
# interface. A benchmark, not a test: never part of ctest.
#
#   bench/rmcast/run_rmcast_bench.sh [--quick] [build-dir]     (default build/rmbench-release, built if needed)
#
# --quick: 8 B at 0 % and 2 % loss, 1 warm-up and 3 sample lines, one latency run: a developer's loop.
#
# Environment (defaults in brackets):
#   SIZES [8 1000]         message sizes, bytes of payload
#   LOSSES [0 2 10]        percent of the UDP datagrams the receiver's namespace drops
#   SYSTEMS [ratecheck3 zmq norm ddsperf]    the throughput rows
#   CORES [2 3 5 6]        receiver engine (or I/O thread), receiver client, sender engine, sender client
#   LAT_CORES [2 3 4 5 6 7]   ponger recv engine, send engine, client; pinger the same
#   WARMUP [3], SAMPLES [10]  one-second lines dropped after the first with traffic, then those kept
#   LAT [1]                0: no round-trip part;  TPUT [1]  0: no throughput part
#   PACED [1]              0: no paced part: ratecheck3 with rate control on under loss, the rate it achieves
#                          beside the budget (multicast and replays draw on one budget)
#   PACED_SIZE [1000], PACED_LOSSES [0 2], PACED_BUDGET [20000000] (sendBytesPerSec), PACED_BURST [65536],
#   PACED_REPEAT [2], PACED_TOOLS [the build's ratecheck3]: several alternate run by run (an A/B in one run)
#   LAT_RATE [10000], LAT_SIZE [16], LAT_SECONDS [6], REPEAT [2]
#   TRACE [1]              1: also trace echotimer1's and echotimer2's send and receive calls with perf for the
#                          span's p99 (needs linux-perf)
#   CTL_CORES [0 1]        where the script, perf and the programs' unpinned threads run
#   PERF_CORE [0]          where perf runs while it traces
#   NICE [-20]             niceness of every measured process
#   KEEP_LOGS              a directory to keep every raw log in
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [ "${KORVU_RMB_IN_NETNS:-}" != 1 ]; then
    if [ "${1:-}" = --quick ]; then
        shift
        export SIZES=${SIZES:-8} LOSSES=${LOSSES:-0 2} WARMUP=${WARMUP:-1} SAMPLES=${SAMPLES:-3} REPEAT=${REPEAT:-1}
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "run_rmcast_bench: needs root for network namespaces, veth and nftables" >&2
        exit 1
    fi
    # The peers the chosen parts run, by Debian name, when they are missing.
    need=()
    tput_runs() { [ "${TPUT:-1}" = 1 ] && [[ " ${SYSTEMS:-ratecheck3 zmq norm ddsperf} " == *" $1 "* ]]; }
    if tput_runs ddsperf || [ "${LAT:-1}" = 1 ]; then
        command -v ddsperf >/dev/null || need+=(cyclonedds-tools)
    fi
    command -v nft >/dev/null || need+=(nftables)
    ! tput_runs zmq || pkg-config --exists libzmq 2>/dev/null || need+=(libzmq3-dev)
    ! tput_runs norm || pkg-config --exists norm 2>/dev/null || need+=(libnorm-dev)
    [ "${TRACE:-1}" = 0 ] || [ "${LAT:-1}" = 0 ] || command -v perf >/dev/null || need+=(linux-perf)
    if [ ${#need[@]} -gt 0 ]; then
        echo "run_rmcast_bench: installing ${need[*]}"
        apt-get install -y "${need[@]}" >/dev/null
    fi
    build=${1:-$repo/build/rmbench-release}
    case "$build" in /*) ;; *) build=$PWD/$build ;; esac
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    elif ! grep -q NormStream_bench "$build/build.ninja" && pkg-config --exists norm; then
        cmake "$build" >/dev/null # a peer installed since the tree was configured
    fi
    targets=(ratecheck3 echotimer1 echotimer2 RawPingPong_bench)
    for t in ZmqEpgm_bench NormStream_bench; do
        if ninja -C "$build" -t targets all 2>/dev/null | grep -q "^$t:"; then
            targets+=("$t")
        fi
    done
    ninja -C "$build" "${targets[@]}" >/dev/null
    export KORVU_RMB_IN_NETNS=1 KORVU_RMB_BUILD=$build
    # The script itself, perf and the programs' unpinned threads stay on the control cores, at the measured
    # programs' niceness: on a machine that builds meanwhile the shell that times and stops the runs would
    # otherwise wait for its turn for seconds.
    exec nice -n "${NICE:--20}" unshare -n -- taskset -c "$(tr ' ' , <<<"${CTL_CORES:-0 1}")" bash "$0"
fi

# ---- from here on: inside the sender's private network namespace ----
build=$KORVU_RMB_BUILD
rc3=$build/example/ratecheck3
et1=$build/example/echotimer1
et2=$build/example/echotimer2
raw=$build/bench/latency/RawPingPong_bench
zmq=$build/bench/rmcast/ZmqEpgm_bench
norm=$build/bench/rmcast/NormStream_bench
[ -x "$zmq" ] || zmq=
[ -x "$norm" ] || norm=
ddsperf_bin=$(command -v ddsperf || true)

read -r -a sizes <<<"${SIZES:-8 1000}"
read -r -a losses <<<"${LOSSES:-0 2 10}"
read -r -a systems <<<"${SYSTEMS:-ratecheck3 zmq norm ddsperf}"
read -r -a cores <<<"${CORES:-2 3 5 6}"
read -r -a lcores <<<"${LAT_CORES:-2 3 4 5 6 7}"
warmup=${WARMUP:-3}
samples=${SAMPLES:-10}
nice_=${NICE:--20}
runsecs=$((warmup + samples + 3))
lat_rate=${LAT_RATE:-10000}
lat_size=${LAT_SIZE:-16}
lat_secs=${LAT_SECONDS:-6}
repeat=${REPEAT:-2}
for c in "${cores[@]}" "${lcores[@]}"; do
    if [ "$c" -ge "$(getconf _NPROCESSORS_ONLN)" ]; then
        echo "run_rmcast_bench: core $c is not there ($(getconf _NPROCESSORS_ONLN) cores); set CORES / LAT_CORES" >&2
        exit 1
    fi
done
if ip -o link | awk -F': ' '{print $2}' | grep -qv '^lo$'; then
    echo "run_rmcast_bench: not in a private network namespace (more than lo here), refusing" >&2
    exit 1
fi

TXIP=198.18.0.1
RXIP=198.18.0.2
rxns=korvu-rmbench-$$
logs=${KEEP_LOGS:-$(mktemp -d)}
mkdir -p "$logs"
pids=()
cleanup() {
    for p in "${pids[@]}" $(ip netns pids "$rxns" 2>/dev/null); do # ours: started here or in our namespace
        kill -KILL "$p" 2>/dev/null || true
    done
    ip netns del "$rxns" 2>/dev/null || true
    [ -n "${KEEP_LOGS:-}" ] || rm -rf "$logs"
}
trap cleanup EXIT

# The two ends: this namespace holds kvb0, the receiver's namespace kvb1; multicast goes over the veth.
ip link set lo up
ip netns add "$rxns"
ip link add kvb0 type veth peer name kvb1 netns "$rxns"
ip addr add $TXIP/24 dev kvb0
ip link set kvb0 up
ip route add 224.0.0.0/4 dev kvb0
inrx() { ip netns exec "$rxns" "$@"; }
inrx ip link set lo up
inrx ip addr add $RXIP/24 dev kvb1
inrx ip link set kvb1 up
inrx ip route add 224.0.0.0/4 dev kvb1
for _ in $(seq 50); do # the veth's carrier, then the addresses' duplicate detection (IPv4: none)
    ip -o link show kvb0 | grep -q 'state UP' && inrx ip -o link show kvb1 | grep -q 'state UP' && break
    sleep 0.1
done
niced=(nice -n "$nice_")

# The loss rule, in the receiver's namespace: every UDP datagram that comes in, whoever's.
set_loss() { # percent
    inrx nft delete table inet korvu_bench 2>/dev/null || true
    [ "$1" -gt 0 ] || return 0
    inrx nft add table inet korvu_bench
    inrx nft add chain inet korvu_bench in '{ type filter hook input priority 0; }'
    inrx nft add rule inet korvu_bench in meta l4proto udp numgen random mod 100 '<' "$1" counter drop
}
dropped() { { inrx nft list chain inet korvu_bench in 2>/dev/null || true; } | sed -n 's/.*packets \([0-9]*\).*/\1/p' | head -1; }
# Datagrams the receiver's host dropped for a full socket buffer (UDP RcvbufErrors of its namespace): losses the
# rule did not make, which the receiver repairs as any other.
rcvbuf_errors() { inrx awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ { print $6 }' /proc/net/snmp; }
# Datagrams the receiver's namespace took in (UDP InDatagrams): a run's messages over them is how full the
# sender's datagrams were.
in_datagrams() { inrx awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ { print $2 }' /proc/net/snmp; }

# A tool pins its threads only to cores of the mask it starts with: each korvu tool starts allowed the control
# cores and its own (taskset -c "$ctl,..."), and once it runs, its main thread, the one it leaves unpinned, goes
# back to the control cores.
ctl=$(tr ' ' , <<<"${CTL_CORES:-0 1}")
settle() { taskset -p -c "$ctl" "$1" >/dev/null 2>&1 || true; } # pid of a running tool

stop() { # pid: SIGINT, up to 10 s, then SIGKILL
    local pid=$1
    kill -INT "$pid" 2>/dev/null || return 0
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
await() { # file text [seconds]
    for _ in $(seq $((${3:-10} * 10))); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "run_rmcast_bench: no '$2' in $1:" >&2
    tail -5 "$1" >&2
    return 1
}

median() { sort -n | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print "n/a"}'; }
# The numbers after "field=" on the lines of stdin.
field_of() { awk -v f="$1=" '{ p = index($0, f); if (p) print substr($0, p + length(f)) + 0 }'; }
# The sample lines: those after the first with traffic and WARMUP more, SAMPLES of them.
sample_lines() { # file field
    awk -v f="$2=" -v w="$warmup" -v n="$samples" '
        { p = index($0, f); if (!p) next; v = substr($0, p + length(f)) + 0
          if (!started) { if (v > 0) started = 1; next }
          if (skipped < w) { skipped++; next }
          if (taken < n) { print; taken++ } }' "$1"
}
sum_of() { field_of "$1" | awk '{ s += $1 } END { print s + 0 }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-" }'; }
result=
# A setting by size: NAME_<size> when set, else NAME, else the default given.
by_size() { # name size default
    local v="${1}_$2"
    echo "${!v:-${!1:-$3}}"
}
# A count from a log's per-second rates: rate x the time since the line before, when the lines carry
# ratecheck3's time stamps (a late report covers more than a second), else rate x 1 s. With a stop time
# (the sender's SIGINT), the part second after the last line counts at that line's rate.
count_of() { # field file [stoptime]
    awk -v f="$1=" -v stop="${3:-}" '
        function secs(x) { return substr(x, 9, 2) * 3600 + substr(x, 11, 2) * 60 + substr(x, 13) }
        { p = index($0, f); if (!p) next
          if (f == "mps=" && index($0, "mps(good)=")) next
          v = substr($0, p + length(f)) + 0; d = 1
          if ($1 ~ /^[0-9]+\.[0-9]+$/ && length($1) > 15) {
              t = secs($1)
              if (seen && t > last) d = t - last
              last = t; seen = 1 }
          s += v * d; lastv = v }
        END { if (stop != "" && seen && secs(stop) > last) s += lastv * (secs(stop) - last)
              printf "%.0f\n", s }' "$2"
}

# One throughput case's figures from the receiver's and the sender's lines (rx: "mps(good)= missed=
# outOfOrder=" and, from the peers, "rx total good="; tx: "mps=" and, from the peers, "total sent="):
#   "rx_median tx_median missed outOfOrder delivered"
# missed and outOfOrder over every receiver line of the run; delivered: the receiver's messages over the
# sender's, whole run, in percent (exact totals where the program prints them, else counted from the
# per-second lines; ratecheck3's sender prints none, so its figure is within a part second's rate swing).
figures() { # rxlog txlog
    local rxs txs rxm txm miss ooo good sent
    rxs=$(sample_lines "$1" "mps(good)")
    txs=$(sample_lines "$2" mps)
    rxm=$(field_of "mps(good)" <<<"$rxs" | median)
    txm=$(field_of mps <<<"$txs" | median)
    miss=$(grep -F "mps(good)=" "$1" | sum_of missed || echo 0)
    ooo=$(grep -F "mps(good)=" "$1" | sum_of outOfOrder || echo 0)
    good=$(grep -F "rx total good=" "$1" | field_of good | tail -1 || true)
    [ -n "$good" ] || good=$(count_of "mps(good)" "$1")
    sent=$(grep -F "total sent=" "$2" | field_of sent | tail -1 || true)
    [ -n "$sent" ] || sent=$(count_of mps "$2" "$(cat "${2%.log}.stop" 2>/dev/null || true)")
    [ "$(wc -l <<<"$rxs")" -ge "$samples" ] || rxm="$rxm(short)"
    echo "$rxm $txm $miss $ooo $(ratio "$((100 * good))" "$sent")"
}

# ratecheck3 settings: the sender's rate control off (the engine as fast as it goes; the reliable backup
# channel holds the rest), receive socket at rmem_max. maxSendBatch is one datagram's worth of records, never
# below its default 60: the mtu cuts the datagrams anyway, and the same key sizes each backup session's replay
# write (2 x maxSendBatch pieces), so 1 at 1000 B would replay one record a write over TCP.
rc3_tx_opts() { # size
    local rec=$((1 + 1 + 2 + 6 + 2 + $1)) # topic length byte, topic "t", u16 length, u48 seq, u16 tag, payload
    local per=$(((1500 - 28) / rec))
    [ "$per" -ge 60 ] || per=60
    echo "--maxSendBatch ${RC3_BATCH:-$per} --outBufferSizePower2 ${RC3_OUTQ:-16} --sendBytesBurst ${RC3_BURST:-0} --sendBytesPerSec ${RC3_RATE:-120000000} ${RC3_TX_OPTS:-}"
}
rc3_rx_opts() { echo "--udpRecvBufferBytes ${RCVBUF:-4194304} ${RC3_RX_OPTS:-}"; }

run_ratecheck3() { # size loss -> rx/tx logs
    local size=$1 tag="rc3-$1-$2" rx tx
    # shellcheck disable=SC2046
    ip netns exec "$rxns" "${niced[@]}" taskset -c "$ctl,${cores[0]},${cores[1]}" \
        "$rc3" --receiver --cpus "${cores[0]}" "${cores[1]}" --msgSize "$size" --ifaceAddr $RXIP \
        $(rc3_rx_opts) >"$logs/$tag-rx.log" 2>&1 &
    rx=$!
    pids+=("$rx")
    await "$logs/$tag-rx.log" "mps(good)="
    settle "$rx"
    sleep 1 # its engine joins the group and takes the subscription on its first passes
    # shellcheck disable=SC2046
    "${niced[@]}" taskset -c "$ctl,${cores[2]},${cores[3]}" \
        "$rc3" --sender --cpus "${cores[2]}" "${cores[3]}" --msgSize "$size" --ifaceAddr $TXIP \
        $(rc3_tx_opts "$size") >"$logs/$tag-tx.log" 2>&1 &
    tx=$!
    pids+=("$tx")
    await "$logs/$tag-tx.log" " mps="
    settle "$tx"
    sleep "$runsecs"
    date +%Y%m%d%H%M%S.%N >"$logs/$tag-tx.stop" # the end of the part second its lines do not cover
    stop "$tx"
    sleep 2 # the receiver's last repairs
    stop "$rx"
    result="$logs/$tag-rx.log $logs/$tag-tx.log"
}

# ZeroMQ: ZMQ_RATE per size, the fastest that kept the subscriber up in the tuning runs (1 Gbit/s at 8 B made
# it fall behind and stop receiving); recovery interval 10 s (the default).
zmq_opts() { # size
    echo "--rateKbps $(by_size ZMQ_RATE_KBPS "$1" "$([ "$1" -le 64 ] && echo 300000 || echo 1000000)")" \
        "--recoveryMs ${ZMQ_RECOVERY_MS:-10000} --bufBytes ${RCVBUF:-4194304} --hwm ${ZMQ_HWM:-100000}"
}
run_zmq() { # size loss
    local size=$1 tag="zmq-$1-$2" rx tx
    # shellcheck disable=SC2046
    ip netns exec "$rxns" "${niced[@]}" "$zmq" --role sub --msgSize "$size" --cpus "${cores[0]}" "${cores[1]}" \
        --endpoint "epgm://$RXIP;239.192.7.1:5601" $(zmq_opts "$size") >"$logs/$tag-rx.log" 2>&1 &
    rx=$!
    pids+=("$rx")
    await "$logs/$tag-rx.log" READY || true
    # shellcheck disable=SC2046
    "${niced[@]}" "$zmq" --role pub --msgSize "$size" --cpus "${cores[2]}" "${cores[3]}" \
        --endpoint "epgm://$TXIP;239.192.7.1:5601" $(zmq_opts "$size") --seconds "$runsecs" --lingerSeconds 3 \
        >"$logs/$tag-tx.log" 2>&1 &
    tx=$!
    pids+=("$tx")
    wait "$tx" || true
    stop "$rx"
    result="$logs/$tag-rx.log $logs/$tag-tx.log"
}

# NORM: the transmit rate per size, the fastest in the tuning runs (10 Gbit/s at 8 B, where the rate is never
# what limits; 3 Gbit/s at 1000 B, where 10 took half as much).
norm_opts() { # size
    echo "--rateBps $(by_size NORM_RATE_BPS "$1" "$([ "$1" -le 64 ] && echo 10000000000 || echo 3000000000)") --bufferBytes ${NORM_BUFFER:-67108864} --streamBytes ${NORM_STREAM:-16777216} --socketBytes ${RCVBUF:-4194304} --segment ${NORM_SEGMENT:-1400} --block ${NORM_BLOCK:-64} --parity ${NORM_PARITY:-0} --grtt ${NORM_GRTT:-0.001}"; }
run_norm() { # size loss
    local size=$1 tag="norm-$1-$2" rx tx
    # shellcheck disable=SC2046
    ip netns exec "$rxns" "${niced[@]}" "$norm" --role rx --msgSize "$size" --cpus "${cores[0]}" "${cores[1]}" --iface kvb1 \
        $(norm_opts "$size") >"$logs/$tag-rx.log" 2>&1 &
    rx=$!
    pids+=("$rx")
    await "$logs/$tag-rx.log" READY || true
    # shellcheck disable=SC2046
    "${niced[@]}" "$norm" --role tx --msgSize "$size" --cpus "${cores[2]}" "${cores[3]}" --iface kvb0 \
        $(norm_opts "$size") --seconds "$runsecs" --lingerSeconds 3 >"$logs/$tag-tx.log" 2>&1 &
    tx=$!
    pids+=("$tx")
    wait "$tx" || true
    stop "$rx"
    result="$logs/$tag-rx.log $logs/$tag-tx.log"
}

# Cyclone DDS: its own interface, socket buffers at rmem_max, the writer's history cache larger, datagrams no
# longer than the veth's MTU (so that one lost datagram is one lost piece for everyone).
cyclone_uri() { # iface
    echo "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"$1\"/></Interfaces><AllowMulticast>true</AllowMulticast><MaxMessageSize>${DDS_MAXMSG:-1472B}</MaxMessageSize></General><Internal><SocketReceiveBufferSize min=\"${RCVBUF:-4194304}B\"/><SocketSendBufferSize min=\"${RCVBUF:-4194304}B\"/><Watermarks><WhcHigh>${DDS_WHC:-8MB}</WhcHigh></Watermarks></Internal></Domain></CycloneDDS>"
}
# ddsperf's topic for a size: OU (a 4-byte sequence number) for 8 B, KS of that size above.
dds_topic() { if [ "$1" -le 12 ]; then echo "-T OU"; else echo "-T KS"; fi; }
dds_size() { if [ "$1" -le 12 ]; then echo ""; else echo "size $1"; fi; }
run_ddsperf() { # size loss
    local size=$1 tag="dds-$1-$2" rx tx
    # shellcheck disable=SC2046
    CYCLONEDDS_URI=$(cyclone_uri kvb1) ip netns exec "$rxns" "${niced[@]}" taskset -c "${cores[0]},${cores[1]}" "$ddsperf_bin" -1 \
        $(dds_topic "$size") -k all -D $((runsecs + 8)) sub >"$logs/$tag-rx.log" 2>&1 &
    rx=$!
    pids+=("$rx")
    sleep 1
    # shellcheck disable=SC2046
    CYCLONEDDS_URI=$(cyclone_uri kvb0) "${niced[@]}" taskset -c "${cores[2]},${cores[3]}" "$ddsperf_bin" \
        $(dds_topic "$size") -k all -D "$runsecs" pub $(dds_size "$size") >"$logs/$tag-tx.log" 2>&1 &
    tx=$!
    pids+=("$tx")
    wait "$tx" || true
    sleep 2
    stop "$rx"
    # ddsperf's sub lines: "... size S total N lost L delta D npackets P rate R kS/s ..." -> the common fields
    # ("lost" twice: the total, then this second's), taken per second as ratecheck3's receiver reports; the pub
    # lines: "... 1.08M/s ..." or "975k/s".
    awk '/ size .* total .* lost .* delta / { for (i = 1; i <= NF; ++i) { if ($i == "lost") l = $(i + 1); if ($i == "delta") d = $(i + 1) }
          printf "dds rx mps(good)=%d missed=%d outOfOrder=0\n", d, l
          for (i = 1; i <= NF; ++i) if ($i == "total") t = $(i + 1) }
        END { printf "dds rx total good=%d\n", t }' "$logs/$tag-rx.log" >"$logs/$tag-rx.norm"
    awk '$3 ~ /\/s$/ { r = $3; sub(/\/s$/, "", r); u = 1; if (r ~ /k$/) u = 1e3; if (r ~ /M$/) u = 1e6
          sub(/[kM]$/, "", r); printf "dds tx mps=%d\n", r * u }' "$logs/$tag-tx.log" >"$logs/$tag-tx.norm"
    result="$logs/$tag-rx.norm $logs/$tag-tx.norm"
}

echo "# $(date -u '+%F %H:%M UTC'), $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(getconf _NPROCESSORS_ONLN) cores, $(uname -r)"
echo "# load average $(cut -d' ' -f1-3 /proc/loadavg); ${niced[*]}; one veth pair $TXIP (kvb0) -> $RXIP (kvb1, namespace $rxns)"
others=$(ps -eLo psr=,ni=,pcpu=,comm= | awk '$2 ~ /^-/ && $3 > 20 { printf " %s(cpu %s)", $4, $1 }')
echo "# other busy threads at negative nice:${others:- none}"
echo "# loss rule in the receiver's namespace: nft ... input: meta l4proto udp numgen random mod 100 < LOSS counter drop"

declare -A RX
if [ "${TPUT:-1}" = 1 ]; then
    echo "# throughput cores: receiver ${cores[0]} ${cores[1]}, sender ${cores[2]} ${cores[3]}; $runsecs s a run, medians of $samples one-second lines after $warmup"
    echo "# settings:"
    for size in "${sizes[@]}"; do
        echo "#   ratecheck3 $size B: sender $(rc3_tx_opts "$size"); receiver $(rc3_rx_opts)"
    done
    for size in "${sizes[@]}"; do
        echo "#   zmq-epgm $size B: $(zmq_opts "$size"), ZMQ_XPUB_NODROP 1, epgm://<iface ip>;239.192.7.1:5601"
        echo "#   norm $size B: $(norm_opts "$size"), NACKing receiver (normal), stream push off, 239.192.7.2:5602"
    done
    echo "#   ddsperf: reliable, -k all, OU topic at 8 B, KS with size N above; CYCLONEDDS_URI=$(cyclone_uri kvbX)"
    printf '%-10s %-5s %-5s | %-14s %-14s %-8s %-10s %-10s %-9s %-9s %-9s\n' system size loss "rx mps(good)" "tx mps" missed outOfOrder "delivered%" "dropped" "rcvbuf" "msgs/dgram"
    for size in "${sizes[@]}"; do
        for loss in "${losses[@]}"; do
            for sys in "${systems[@]}"; do
                case $sys in
                    ratecheck3) ;;
                    zmq) [ -n "$zmq" ] || { echo "$sys: not built (libzmq3-dev), skipped"; continue; } ;;
                    norm) [ -n "$norm" ] || { echo "$sys: not built (libnorm-dev), skipped"; continue; } ;;
                    ddsperf) [ -n "$ddsperf_bin" ] || { echo "$sys: no ddsperf (cyclonedds-tools), skipped"; continue; } ;;
                    *) echo "unknown system $sys" >&2; exit 1 ;;
                esac
                set_loss "$loss"
                rcvbuf0=$(rcvbuf_errors) dgrams0=$(in_datagrams)
                "run_$sys" "$size" "$loss" # sets result: the logs and the fields to read
                read -r rxl txl <<<"$result"
                read -r rxm txm miss ooo deliv < <(figures "$rxl" "$txl")
                drop=$(dropped)
                k="$sys,$size,$loss"
                RX[$k]=$rxm
                printf '%-10s %-5s %-5s | %-14s %-14s %-8s %-10s %-10s %-9s %-9s %-9s\n' "$sys" "$size" "$loss%" "$rxm" "$txm" "$miss" "$ooo" "$deliv" "${drop:-0}" \
                    "$(($(rcvbuf_errors) - rcvbuf0))" "$(ratio "$(count_of "mps(good)" "$rxl")" "$(($(in_datagrams) - dgrams0))")"
            done
        done
    done
    set_loss 0
    echo "# ratios, this run:"
    for size in "${sizes[@]}"; do
        best=0 bestsys=-
        for sys in zmq norm ddsperf; do
            v=${RX[$sys,$size,0]:-0}
            v=${v%(short)}
            if awk -v a="$v" -v b="$best" 'BEGIN { exit !(a + 0 > b + 0) }'; then
                best=$v bestsys=$sys
            fi
        done
        own=${RX[ratecheck3,$size,0]:-0}
        own=${own%(short)}
        echo "#   $size B, 0 % loss: ratecheck3 / best peer ($bestsys) = $(ratio "$own" "$best") (goal at 8 B: 3)"
        for loss in "${losses[@]}"; do
            [ "$loss" -gt 0 ] || continue
            l=${RX[ratecheck3,$size,$loss]:-0}
            echo "#   $size B, $loss % loss: ratecheck3 / its own loss-free rate = $(ratio "${l%(short)}" "$own") (goal at 2 %: 0.5)"
        done
    done
fi

# ---- paced: rate control on, under loss ----
# What a paced sender achieves when receivers repair: the budget covers multicast and replays together, so the
# receiver's good rate stays near it, short by what the repairs took. Achieved = medians of the one-second lines'
# mps x the record's bytes on the wire (3 + topic "t" + 8 + payload), the unit sendBytesPerSec counts.
if [ "${PACED:-1}" = 1 ]; then
    psize=${PACED_SIZE:-1000}
    read -r -a plosses <<<"${PACED_LOSSES:-0 2}"
    budget=${PACED_BUDGET:-20000000}
    pburst=${PACED_BURST:-65536}
    read -r -a ptools <<<"${PACED_TOOLS:-$rc3}"
    recbytes=$((3 + 1 + 8 + psize))
    echo "# paced: ratecheck3 at $psize B ($recbytes record bytes), --sendBytesPerSec $budget --sendBytesBurst $pburst;" \
        "rates are medians of $samples one-second lines after $warmup, bytes/s = mps x $recbytes"
    printf '%-3s %-5s %-40s | %-10s %-10s | %-12s %-12s %-9s | %-8s %-10s %-9s\n' run loss tool "rx mps" "tx mps" \
        "rx bytes/s" "tx bytes/s" "rx/budget" missed outOfOrder dropped
    own_rc3=$rc3
    for run in $(seq "${PACED_REPEAT:-2}"); do
        for ploss in "${plosses[@]}"; do
            for tool in "${ptools[@]}"; do
                set_loss "$ploss"
                rc3=$tool
                RC3_RATE=$budget RC3_BURST=$pburst run_ratecheck3 "$psize" "$ploss"
                read -r rxl txl <<<"$result"
                read -r rxm txm miss ooo _ < <(figures "$rxl" "$txl")
                drop=$(dropped)
                rxb=$(awk -v m="${rxm%(short)}" -v b="$recbytes" 'BEGIN { printf "%.0f", m * b }')
                txb=$(awk -v m="${txm%(short)}" -v b="$recbytes" 'BEGIN { printf "%.0f", m * b }')
                printf '%-3s %-5s %-40s | %-10s %-10s | %-12s %-12s %-9s | %-8s %-10s %-9s\n' "$run" "$ploss%" "$tool" \
                    "$rxm" "$txm" "$rxb" "$txb" "$(ratio "$rxb" "$budget")" "$miss" "$ooo" "${drop:-0}"
            done
        done
    done
    rc3=$own_rc3
    set_loss 0
fi

# ---- round trip, over the same veth without loss ----
pong_cpus="${lcores[0]} ${lcores[1]} ${lcores[2]}"
ping_cpus="${lcores[3]} ${lcores[4]} ${lcores[5]}"
to_us() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1e6 }'; }

# Thread id -> role, from the threads' names ("ping-rmcast-tx" ...).
roles() { # pid tag
    for t in /proc/"$1"/task/*; do
        echo "$(basename "$t") $2-$(tr ' ' _ <"$t/comm")"
    done
}

# echotimer1 or echotimer2, ponger in the receiver's namespace, pinger here; with trace 1, perf records the
# engines' send and receive calls for the whole measured part: prints "mean min samples/sent [traced: n mean
# min p50 p99]".
run_echotimer() { # program rate size trace
    local prog=$1 rate=$2 size=$3 trace=$4 tool pong ping tag
    tag=$logs/$(basename "$prog")-$trace
    tool=$([ "$(basename "$prog")" = echotimer1 ] && echo rmcast || echo udpcast)
    # shellcheck disable=SC2086
    ip netns exec "$rxns" "${niced[@]}" taskset -c "$ctl,${pong_cpus// /,}" \
        "$prog" -I $RXIP --cpus $pong_cpus --msgSize "$size" >"$tag-pong.log" 2>&1 &
    pong=$!
    pids+=("$pong")
    if ! await "$tag-pong.log" "Started, press ctrl-c"; then
        stop "$pong"
        echo "- - -"
        return 0
    fi
    settle "$pong"
    sleep 0.5 # the ponger's receive engine takes its subscription on its first passes
    # shellcheck disable=SC2086
    "${niced[@]}" taskset -c "$ctl,${ping_cpus// /,}" \
        "$prog" -r ping -I $TXIP --cpus $ping_cpus --msgSize "$size" --msgPerSec "$rate" --skipFirst "$rate" \
        --runTime "$lat_secs" >"$tag-ping.log" 2>&1 &
    ping=$!
    pids+=("$ping")
    await "$tag-ping.log" "Started with the first"
    settle "$ping"
    local traced=""
    if [ "$trace" = 1 ]; then
        sleep 1.5 # past the skipped first second
        { roles "$pong" pong; roles "$ping" ping; } >"$tag.roles"
        local ev
        if [ "$tool" = rmcast ]; then # heartbeats (19 bytes) and adverts (214) left out by their length
            ev=(-e syscalls:sys_enter_sendmsg -e syscalls:sys_exit_sendmsg --filter 'ret > 19 && ret != 214'
                -e syscalls:sys_exit_recvfrom --filter 'ret > 19 && ret != 214')
        else
            ev=(-e syscalls:sys_enter_sendmmsg -e syscalls:sys_exit_recvmmsg --filter 'ret > 0')
        fi
        taskset -c "${PERF_CORE:-0}" perf record -q -k CLOCK_MONOTONIC -o "$tag.data" -p "$pong,$ping" \
            "${ev[@]}" -- sleep $((lat_secs - 3)) >/dev/null 2>&1 || true
        perf script --ns -i "$tag.data" -F tid,time,event 2>/dev/null >"$tag.txt" || true
        traced=$(python3 "$here/trace_span.py" "$tag.txt" "$tag.roles" "$tool")
    fi
    timeout $((lat_secs + 30)) tail --pid="$ping" -f /dev/null || true
    wait "$ping" 2>/dev/null || true
    stop "$pong"
    local line
    line=$(grep '^round trip time' "$tag-ping.log" || true)
    if [[ ! $line =~ \(([0-9]+)/([0-9]+)\):mean=([0-9.]+).*min=([0-9.]+) ]]; then
        [[ $line =~ \(([0-9]+/[0-9]+)\) ]] && line=${BASH_REMATCH[1]} || line=no-report
        echo "- - $line ${traced:-0 - - - -}"
        return 0
    fi
    echo "$(to_us "${BASH_REMATCH[3]}") $(to_us "${BASH_REMATCH[4]}") ${BASH_REMATCH[1]}/${BASH_REMATCH[2]} $traced"
}

# The raw floor across the veth: the ponger's socket in the receiver's namespace, multicast both ways, each on
# a port of its own: prints "mean min p99".
run_raw() { # rate size
    "${niced[@]}" "$raw" --size "$2" --rate "$1" --cpus "${lcores[5]}" "${lcores[2]}" --seconds "$lat_secs" \
        --warmup "$1" --mcast 1 --pongNetns "$rxns" --pingIp $TXIP --pongIp $RXIP |
        awk '{ for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
               printf "%.1f %.1f %.1f\n", v["mean_us"], v["min_us"], v["p99_us"] }'
}

# ddsperf ping/pong, pong in the receiver's namespace (on the ponger's cores), ping here; of its once-a-second
# lines after the first: the mean of the means, the least min and the largest p99, "mean min p99".
run_ddsperf_pingpong() { # rate size
    local pong
    CYCLONEDDS_URI=$(cyclone_uri kvb1) ip netns exec "$rxns" "${niced[@]}" taskset -c "${lcores[0]},${lcores[1]},${lcores[2]}" \
        "$ddsperf_bin" -D $((lat_secs + 4)) pong >"$logs/dpong.log" 2>&1 &
    pong=$!
    pids+=("$pong")
    sleep 1
    CYCLONEDDS_URI=$(cyclone_uri kvb0) "${niced[@]}" taskset -c "${lcores[3]},${lcores[4]},${lcores[5]}" \
        "$ddsperf_bin" -D "$lat_secs" ping "${1}Hz" size "$2" >"$logs/dping.log" 2>&1 || true
    stop "$pong"
    awk '/ mean / { n++; if (n < 2) next
                    for (i = 1; i <= NF; ++i) { if ($i == "mean") m = $(i + 1); if ($i == "min") mi = $(i + 1); if ($i == "99%") p = $(i + 1) }
                    gsub(/us/, "", m); gsub(/us/, "", mi); gsub(/us/, "", p)
                    s += m; k++; if (lo == "" || mi + 0 < lo) lo = mi + 0; if (p + 0 > hi) hi = p + 0 }
         END { if (k) printf "%.1f %.1f %.1f\n", s / k, lo, hi; else print "- - -" }' "$logs/dping.log"
}

if [ "${LAT:-1}" = 1 ]; then
    set_loss 0
    trace=${TRACE:-1}
    command -v perf >/dev/null || trace=0
    if [ "$trace" = 1 ] && [ ! -d /sys/kernel/tracing/events ] && [ ! -d /sys/kernel/debug/tracing/events ]; then
        mount -t tracefs nodev /sys/kernel/tracing 2>/dev/null || trace=0
    fi
    echo "# round trip: $lat_rate Balls/s, $lat_size B, ${lat_secs} s runs, first second skipped; ponger cores $pong_cpus" \
        "(in $rxns), pinger $ping_cpus; microseconds; traced span = pinger engine's send call -> its receive call" \
        "returning, Ball by Ball (perf on core ${PERF_CORE:-0}, trace=$trace)"
    printf '%-3s | %-28s | %-28s | %-20s | %-18s | %s\n' run "echotimer1 mean min (n)" "echotimer2 mean min (n)" \
        "ddsperf mean min p99" "raw mean min p99" "traced spans n mean min p50 p99: echotimer1 / echotimer2"
    for run in $(seq "$repeat"); do
        read -r e1m e1min e1n _ < <(run_echotimer "$et1" "$lat_rate" "$lat_size" 0)
        read -r e2m e2min e2n _ < <(run_echotimer "$et2" "$lat_rate" "$lat_size" 0)
        t1="- - - - -" t2="- - - - -"
        if [ "$trace" = 1 ]; then
            t1=$(run_echotimer "$et1" "$lat_rate" "$lat_size" 1 | cut -d' ' -f4-)
            t2=$(run_echotimer "$et2" "$lat_rate" "$lat_size" 1 | cut -d' ' -f4-)
        fi
        dd="- - -"
        [ -z "$ddsperf_bin" ] || dd=$(run_ddsperf_pingpong "$lat_rate" "$lat_size")
        rw=$(run_raw "$lat_rate" "$lat_size")
        printf '%-3s | %-28s | %-28s | %-20s | %-18s | %s / %s\n' "$run" "$e1m $e1min ($e1n)" "$e2m $e2min ($e2n)" \
            "$dd" "$rw" "$t1" "$t2"
        ddm=${dd%% *} rwm=${rw%% *}
        echo "#   run $run: echotimer1/echotimer2 mean $(ratio "$e1m" "$e2m") (goal: at most 1.2);" \
            "echotimer1/ddsperf $(ratio "$e1m" "$ddm"); echotimer1/raw $(ratio "$e1m" "$rwm") (goal: below every peer)"
    done
fi
