#!/usr/bin/env bash
# Where a Ball's round trip goes, hop by hop: echotimer2's pinger and ponger run as in run_latency_bench.sh
# while perf records, with kernel timestamps, every send call of both send engines and every receive call of
# both receive engines that returned a datagram. For each Ball the four calls in order give
#   ping send -> pong receive   the pinger's send call, the kernel, and the ponger's engine noticing it;
#   pong receive -> pong send   ring, ponger client, output queue, send engine (all in the ponger);
#   pong send -> ping receive   the same kernel hop back;
# and the pinger's own mean minus their sum is its client's two hand-overs (client -> output queue -> send
# engine, receive engine -> ring -> client). The raw floor (RawPingPong_bench) is traced the same way: its
# send-to-receive hop is the kernel's alone. Private network namespace with only lo; a benchmark, not a test.
#
#   bench/latency/hop_budget.sh [build-dir]     (default build/echo-release, built if needed; needs perf)
#
# Environment: RATE [10000], SIZE [16], RUN_SECONDS [4], CORES [2 3 4 5 6 7] (as run_latency_bench.sh),
# PERF_CORE [0] (where perf itself runs, away from the measured threads), NICE [-20].
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

if [ "${KORVU_HOP_IN_NETNS:-}" != 1 ]; then
    build=${1:-$repo/build/echo-release}
    case "$build" in /*) ;; *) build=$PWD/$build ;; esac
    [ -f "$build/build.ninja" ] || cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$build" echotimer2 RawPingPong_bench >/dev/null
    [ "$(id -u)" -eq 0 ] || { echo "hop_budget: needs root for unshare -n and perf" >&2; exit 1; }
    command -v perf >/dev/null || { echo "hop_budget: perf not found (Debian: linux-perf)" >&2; exit 1; }
    if [ ! -d /sys/kernel/tracing/events ] && [ ! -d /sys/kernel/debug/tracing/events ]; then
        mount -t tracefs nodev /sys/kernel/tracing
    fi
    exec unshare -n -- env KORVU_HOP_IN_NETNS=1 KORVU_HOP_BUILD="$build" bash "$0"
fi

build=$KORVU_HOP_BUILD
rate=${RATE:-10000}
size=${SIZE:-16}
secs=${RUN_SECONDS:-4}
read -r -a cores <<<"${CORES:-2 3 4 5 6 7}"
niced=(nice -n "${NICE:--20}")
# shellcheck source=../private_lo.sh
. "$here/../private_lo.sh"
private_lo_up hop_budget
tmp=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] && cp -r "$tmp" "$KEEP"; rm -rf "$tmp"' EXIT

# Records the send calls and the receive calls that returned something, of the given processes, meanwhile.
trace() { # out seconds pid...
    local out=$1 s=$2
    shift 2
    local pids
    pids=$(IFS=,; echo "$*")
    taskset -c "${PERF_CORE:-0}" perf record -q -k CLOCK_MONOTONIC -o "$out" -p "$pids" \
        -e syscalls:sys_enter_sendmmsg -e syscalls:sys_enter_sendto \
        -e syscalls:sys_exit_recvmmsg --filter 'ret > 0' -e syscalls:sys_exit_recvfrom --filter 'ret > 0' \
        -- sleep "$s" >/dev/null 2>&1 || true
}

# Thread id -> role, from the threads' names and their process ("tid" instead of a name: the thread id).
roles() { # pid tag [tid]
    for t in /proc/"$1"/task/*; do
        if [ "${3:-}" = tid ]; then
            echo "$(basename "$t") $2-$(basename "$t")"
        else
            echo "$(basename "$t") $2-$(tr ' ' _ <"$t/comm")"
        fi
    done
}

"${niced[@]}" "$build/example/echotimer2" --cpus "${cores[0]}" "${cores[1]}" "${cores[2]}" --msgSize "$size" \
    >"$tmp/pong" 2>&1 &
pong=$!
sleep 0.5
"${niced[@]}" "$build/example/echotimer2" -r ping --cpus "${cores[3]}" "${cores[4]}" "${cores[5]}" --msgSize "$size" \
    --msgPerSec "$rate" --skipFirst "$rate" --runTime $((secs + 2)) >"$tmp/ping" 2>&1 &
ping=$!
sleep 1.5
roles "$pong" pong >"$tmp/roles"
roles "$ping" ping >>"$tmp/roles"
trace "$tmp/et.data" "$secs" "$pong" "$ping"
wait "$ping" || true
kill -INT "$pong" 2>/dev/null || true
wait "$pong" 2>/dev/null || true
perf script --ns -i "$tmp/et.data" -F tid,time,event 2>/dev/null >"$tmp/et.txt"

"${niced[@]}" "$build/bench/latency/RawPingPong_bench" --size "$size" --rate "$rate" --cpus "${cores[5]}" \
    "${cores[2]}" --seconds $((secs + 2)) >"$tmp/raw" 2>&1 &
raw=$!
sleep 1.5
roles "$raw" raw tid >"$tmp/rawroles"
trace "$tmp/raw.data" "$secs" "$raw"
wait "$raw" || true
perf script --ns -i "$tmp/raw.data" -F tid,time,event 2>/dev/null >"$tmp/raw.txt"

python3 - "$tmp" "$rate" "$size" <<'PY'
import re, statistics, sys
tmp, rate, size = sys.argv[1:4]

def events(path, roles):
    out = []
    for line in open(path):
        m = re.match(r'\s*(\d+)\s+([\d.]+):\s+syscalls:sys_(enter|exit)_(\w+)', line)
        if m and m.group(1) in roles:
            kind = 'send' if m.group(3) == 'enter' else 'recv'
            out.append((float(m.group(2)) * 1e6, roles[m.group(1)], kind))
    return sorted(out)

def load_roles(path):
    return dict(line.split() for line in open(path))

def chains(evs, steps):
    """Each run of the steps in order, each step the first matching event after the previous one."""
    got, i = [], 0
    while i < len(evs):
        if (evs[i][1], evs[i][2]) != steps[0]:
            i += 1
            continue
        times, j, k = [evs[i][0]], i + 1, 1
        while j < len(evs) and k < len(steps):
            if (evs[j][1], evs[j][2]) == steps[k]:
                times.append(evs[j][0])
                k += 1
            elif (evs[j][1], evs[j][2]) == steps[0]:
                break  # a new Ball went out before this one came back: start over from it
            j += 1
        if k == len(steps):
            got.append(times)
            i = j
        else:
            i = j if j > i + 1 else i + 1
    return got

def summary(xs):
    xs = sorted(xs)
    return '%.2f / %.2f / %.2f / %.2f' % (statistics.mean(xs), xs[0], xs[len(xs) // 2], xs[int(len(xs) * 0.99)])

roles = load_roles(tmp + '/roles')
et = events(tmp + '/et.txt', roles)
steps = [('ping-udpcast-tx', 'send'), ('pong-udpcast-rx', 'recv'), ('pong-udpcast-tx', 'send'),
         ('ping-udpcast-rx', 'recv')]
c = chains(et, steps)
ping = open(tmp + '/ping').read()
m = re.search(r'mean=([\d.e-]+).*min=([\d.e-]+)', ping)
mean_rtt = float(m.group(1)) * 1e6 if m else float('nan')
min_rtt = float(m.group(2)) * 1e6 if m else float('nan')
print('# echotimer2 and the raw floor at %s Balls/s, %s bytes; microseconds, mean / min / median / p99 over the'
      ' Balls traced' % (rate, size))
if not c:
    print('no complete Ball traced (is perf allowed to trace here?)')
    sys.exit(0)
h1 = [t[1] - t[0] for t in c]
h2 = [t[2] - t[1] for t in c]
h3 = [t[3] - t[2] for t in c]
span = [t[3] - t[0] for t in c]
print('| hop | echotimer2 | raw floor |')
print('| --- | ---: | ---: |')
rr = load_roles(tmp + '/rawroles')
raw = events(tmp + '/raw.txt', rr)
# The raw floor's threads: the one that sends first is the pinger; its send -> the other's receive -> the
# other's send -> its receive.
rk = {}
for t, role, kind in raw:
    rk.setdefault(role, t)
names = sorted(rk, key=rk.get)
rc = []
for a in names:
    for b in names:
        if a != b:
            x = chains(raw, [(a, 'send'), (b, 'recv'), (b, 'send'), (a, 'recv')])
            if len(x) > len(rc):
                rc = x
r1 = [t[1] - t[0] for t in rc] or [float('nan')]
r2 = [t[2] - t[1] for t in rc] or [float('nan')]
r3 = [t[3] - t[2] for t in rc] or [float('nan')]
rspan = [t[3] - t[0] for t in rc] or [float('nan')]
print('| ping send call -> pong receive returns (kernel, pong engine noticing) | %s | %s |' % (summary(h1), summary(r1)))
print('| pong receive returns -> pong send call (ring, client, output queue, engine) | %s | %s |' % (summary(h2), summary(r2)))
print('| pong send call -> ping receive returns | %s | %s |' % (summary(h3), summary(r3)))
print('| ping send call -> ping receive returns | %s | %s |' % (summary(span), summary(rspan)))
print('| pinger client round trip (its own report: mean / min) | %.2f / %.2f | - |' % (mean_rtt, min_rtt))
print('| the pinger\'s client hand-overs (round trip - traced span: of the means / of the minima) | %.2f / %.2f | - |'
      % (mean_rtt - statistics.mean(span), min_rtt - min(span)))
print('# %d Balls traced for echotimer2, %d for the floor' % (len(c), len(rc)))
PY
