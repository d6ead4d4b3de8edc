#!/usr/bin/env bash
# Long loss runs of the reliable transports: ratecheck2 (rnetmap) and ratecheck3 (rmcast), sender here and
# receiver in a second namespace, as run_rnetmap_bench.sh joins them, for minutes at a time at each loss rate,
# several times. Watches the receiver's report lines while the sender runs and flags every line that counted no
# message (a stall), one far below its neighbours, and any missed, outOfOrder or duplicate above 0; while a
# stall lasts it captures what explains it: both programs' threads (state and stacks), the backup connections
# (ss -tinpm on both sides) and the loss rule's counter. Inside namespaces of its own; a soak, not a test.
#
#   bench/rnetmap/soak.sh BUILD/example/ratecheck2 BUILD/example/ratecheck3
#
# Environment (defaults in brackets):
#   PROGRAMS ["ratecheck2 ratecheck3"], LOSSES ["2 5 10"] percent, RUNS [3] of each, SECONDS_ [180] a run
#   LOSS_BY [nft]     nft: an nftables rule on the receiving host's bridge drops that share of the UDP frames;
#                     faults: the receiving port's fault script (rnetmap only; rmcast keeps the rule)
#   RATE ["4000000 131071"]   sendBytesPerSec and sendBytesBurst of both senders, as the integration tests run
#                     them; "" for none (the transports' default: rate control off)
#   SIZE [8], CORES ["5 6 7 6"]: receiver engine, receiver client, sender engine, sender client; every program
#                     runs under taskset on these cores only
#   FAR [10]          a line below 1/FAR of the median of the 10 lines before it is flagged
#   PAUSE ["" or "MS EVERY"]  stops the receiver (SIGSTOP) for MS milliseconds every EVERY seconds, as a busy
#                     machine keeps an engine from its core, so that a stall that needs it comes without waiting
#   CAPTURES [3]      stalls captured per run at most (a capture stops both programs for a moment, and what
#                     follows it may be of its own making); OUT [a new directory]: logs, flags and captures
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD/example/ratecheck2 BUILD/example/ratecheck3" >&2
    exit 2
fi
if [ "${KORVU_SOAK_IN_NETNS:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "soak: needs root for unshare -n" >&2; exit 1; }
    export KORVU_SOAK_IN_NETNS=1
    exec unshare -n -- "$0" "$(realpath "$1")" "$(realpath "$2")"
fi
# shellcheck source=../private_lo.sh
. "$(dirname "$0")/../private_lo.sh"
private_lo_up soak

rc2=$1
rc3=$2
read -r -a programs <<<"${PROGRAMS:-ratecheck2 ratecheck3}"
read -r -a losses <<<"${LOSSES:-2 5 10}"
runs=${RUNS:-3}
secs=${SECONDS_:-180}
lossBy=${LOSS_BY:-nft}
read -r -a rate <<<"${RATE-4000000 131071}"
size=${SIZE:-8}
read -r -a cores <<<"${CORES:-5 6 7 6}"
far=${FAR:-10}
read -r -a pause <<<"${PAUSE:-}"
maxCaptures=${CAPTURES:-3}
out=${OUT:-$(mktemp -d /tmp/korvu-soak.XXXXXX)}
mkdir -p "$out"
mask=$(printf '%s\n' "${cores[@]}" | sort -un | paste -sd,)
there=kvsoak$$
trap 'ip netns del "$there" 2>/dev/null || true' EXIT
rateArgs=()
if [ ${#rate[@]} -eq 2 ]; then
    rateArgs=(--sendBytesPerSec "${rate[0]}" --sendBytesBurst "${rate[1]}")
fi

# shellcheck source=frame_hosts.sh
. "$(dirname "$0")/frame_hosts.sh"
frame_hosts_up "$there" korvu_soak
loss_rule() { frame_loss "$there" korvu_soak "$1"; }
rule_counter() { frame_drops "$there" korvu_soak; }

flag() { # file text: to the run's flags and to standard error
    echo "$2" | tee -a "$1" >&2
}

threads() { # pid: each thread's name, state, user and system ticks, last cpu
    local t
    for t in /proc/"$1"/task/*; do
        printf '%s %s\n' "$(cat "$t/comm")" "$(awk '{print $3, $14, $15, $39}' "$t/stat")"
    done 2>/dev/null || true
}

capture() { # dir rx-pid tx-pid: what explains a stall, taken while it lasts
    local d=$1 rx=$2 tx=$3 p
    mkdir -p "$d"
    date -u '+%H:%M:%S.%N' >"$d/when"
    cp /proc/loadavg "$d/loadavg"
    threads "$rx" >"$d/rx.threads"
    threads "$tx" >"$d/tx.threads"
    ss -tinpm >"$d/tx.ss" 2>&1 || true
    ip netns exec "$there" ss -tinpm >"$d/rx.ss" 2>&1 || true
    rule_counter >"$d/rule" || true
    ip netns exec "$there" nft list chain bridge korvu_soak in >>"$d/rule" 2>&1 || true
    for p in rx tx; do
        timeout 30 gdb -p "${!p}" -batch -ex "thread apply all bt" >"$d/$p.gdb" 2>&1 || true
    done
    # Once more after the stacks, to see which threads ran meanwhile and what the sockets did.
    threads "$rx" >"$d/rx.threads.after"
    threads "$tx" >"$d/tx.threads.after"
    ss -tinpm >"$d/tx.ss.after" 2>&1 || true
    ip netns exec "$there" ss -tinpm >"$d/rx.ss.after" 2>&1 || true
}

field() { grep -o "$2=[0-9]*" <<<"$1" | head -1 | cut -d= -f2; }

run() { # program loss index -> one summary line; flags and captures under $out
    local prog=$1 loss=$2 n=$3 name rxargs txargs env=() rx tx d
    name=$prog-$loss-$n
    d=$out/$name
    mkdir -p "$d"
    if [ "$prog" = ratecheck2 ]; then
        local port=netmap:kvbr
        if [ "$lossBy" = faults ]; then
            port=netmap:kvb
            env=(env "KORVU_NMPORT_FAULTS=rxDropPercent=$loss,seed=$RANDOM")
            loss_rule 0
        else
            loss_rule "$loss"
        fi
        rxargs=("$rc2" --receiver --netmapPort "$port" --tcpIfaceAddr 198.18.1.2 --nmResetWaitSec 0)
        txargs=("$rc2" --sender --netmapPort netmap:kva --tcpIfaceAddr 198.18.1.1 --srcIp 198.18.0.1
            --dstIp 198.18.0.2 --dstEthAddr "$mac" --nmResetWaitSec 0 --doChecksum true "${rateArgs[@]}")
    else
        loss_rule "$loss"
        rxargs=("$rc3" --receiver --ifaceAddr 198.18.0.2 --udpRecvBufferBytes 4194304)
        txargs=("$rc3" --sender --ifaceAddr 198.18.0.1 "${rateArgs[@]}")
    fi
    ip netns exec "$there" "${env[@]}" taskset -c "$mask" "${rxargs[@]}" --cpus "${cores[0]}" "${cores[1]}" \
        --msgSize "$size" >"$d/rx" 2>&1 &
    rx=$!
    sleep 1
    taskset -c "$mask" "${txargs[@]}" --cpus "${cores[2]}" "${cores[3]}" --msgSize "$size" >"$d/tx" 2>&1 &
    tx=$!
    local pauser=
    if [ ${#pause[@]} -eq 2 ]; then
        (
            ms=$(printf '%d.%03d' $((pause[0] / 1000)) $((pause[0] % 1000)))
            while sleep "${pause[1]}" && kill -STOP "$rx" 2>/dev/null; do
                sleep "$ms"
                kill -CONT "$rx" 2>/dev/null || break
            done
        ) &
        pauser=$!
    fi
    local start=$SECONDS seen=0 flowing=0 stalled=0 captures=0 lines=0 zero=0 low=0 bad=0 lowest= recent=()
    : >"$d/flags"
    while [ $((SECONDS - start)) -lt "$secs" ] && kill -0 "$tx" 2>/dev/null && kill -0 "$rx" 2>/dev/null; do
        sleep 1
        local all
        mapfile -t all < <(grep 'mps(good)=' "$d/rx" || true)
        local txFlowing=0
        grep -q ' mps=[1-9]' "$d/tx" && txFlowing=1
        while [ "$seen" -lt ${#all[@]} ]; do
            local l=${all[$seen]} mps missed ooo dup
            seen=$((seen + 1))
            mps=$(field "$l" 'mps(good)')
            missed=$(field "$l" missed)
            ooo=$(field "$l" outOfOrder)
            dup=$(field "$l" duplicate)
            if [ "$flowing" = 0 ]; then
                [ "$mps" -gt 0 ] && [ "$txFlowing" = 1 ] && flowing=1
                continue
            fi
            lines=$((lines + 1))
            if [ -z "$lowest" ] || [ "$mps" -lt "$lowest" ]; then lowest=$mps; fi
            if [ "$missed" != 0 ] || [ "$ooo" != 0 ] || [ "$dup" != 0 ]; then
                bad=$((bad + 1))
                flag "$d/flags" "$name +$((SECONDS - start))s FAULT: $l"
            fi
            if [ "$mps" = 0 ]; then
                zero=$((zero + 1))
                flag "$d/flags" "$name +$((SECONDS - start))s STALL: $l"
                if [ "$stalled" = 0 ] && [ "$captures" -lt "$maxCaptures" ]; then
                    captures=$((captures + 1))
                    capture "$d/stall$captures" "$rx" "$tx"
                    flag "$d/flags" "$name captured into $d/stall$captures"
                fi
                stalled=1
            else
                stalled=0
                if [ ${#recent[@]} -ge 3 ]; then
                    local med
                    med=$(printf '%s\n' "${recent[@]}" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
                    if [ $((mps * far)) -lt "$med" ]; then
                        low=$((low + 1))
                        flag "$d/flags" "$name +$((SECONDS - start))s LOW (median $med): $l"
                    fi
                fi
                recent+=("$mps")
                [ ${#recent[@]} -le 10 ] || recent=("${recent[@]:1}")
            fi
        done
    done
    local txAlive=1 rxAlive=1
    kill -0 "$tx" 2>/dev/null || txAlive=0
    kill -0 "$rx" 2>/dev/null || rxAlive=0
    if [ -n "$pauser" ]; then
        kill "$pauser" 2>/dev/null || true
        wait "$pauser" 2>/dev/null || true
        kill -CONT "$rx" 2>/dev/null || true
    fi
    kill -INT "$tx" 2>/dev/null || true
    wait "$tx" || true
    sleep 1
    kill -INT "$rx" 2>/dev/null || true
    wait "$rx" || true
    [ "$txAlive" = 1 ] || flag "$d/flags" "$name: the sender ended early: $(tail -3 "$d/tx" | tr '\n' ' ')"
    [ "$rxAlive" = 1 ] || flag "$d/flags" "$name: the receiver ended early: $(tail -3 "$d/rx" | tr '\n' ' ')"
    local median
    median=$(grep -o 'mps(good)=[0-9]*' "$d/rx" | cut -d= -f2 | awk '$1 > 0' | sort -n |
        awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]; else print "n/a"}')
    printf '| %s | %s %% | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$prog" "$loss" "$n" "$lines" "$median" \
        "${lowest:-n/a}" "$zero" "$low" "$bad" "$(rule_counter)"
}

{
    echo "# $(date -u '+%a %d %b %Y %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg), size $size, cores" \
        "${cores[*]}, rate ${rate[*]:-off}, loss by $lossBy, pause ${pause[*]:-none}, $secs s a run, logs in $out"
    echo "| program | loss | run | lines | median mps(good) | lowest | stalls (0 lines) | low lines | faulty lines |" \
        "rule drops |"
    echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
} | tee -a "$out/summary"
for ((n = 1; n <= runs; n++)); do
    for loss in "${losses[@]}"; do
        for prog in "${programs[@]}"; do
            run "$prog" "$loss" "$n" | tee -a "$out/summary"
        done
    done
done
