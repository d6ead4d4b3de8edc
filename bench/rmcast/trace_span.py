"""The traced span of a round-trip tool's Balls: from the perf script text of one run (pinger and ponger both
recorded), the time from the pinger engine's send call to its receive engine's receive call returning, Ball by
Ball, matched through the ponger's receive and send in between. Prints "n mean min p50 p99" in microseconds.

    trace_span.py PERF_TEXT ROLES TOOL     (TOOL: rmcast or udpcast)

ROLES holds "tid role" lines, role = ping-<thread name> or pong-<thread name>. rmcast's engines send with
sendmsg and receive with recvfrom, both also for its heartbeats and adverts, so those calls are taken by the
length they returned (the script's perf filter) and a send is timed at the entry of the call that returned it;
udpcast's are sendmmsg and recvmmsg, as bench/latency/hop_budget.sh traces them.
"""
import re
import statistics
import sys

perf_text, roles_file, tool = sys.argv[1:4]
roles = dict(line.split() for line in open(roles_file) if line.strip())
pat = re.compile(r'\s*(\d+)\s+([\d.]+):\s+syscalls:sys_(enter|exit)_(\w+)')
events, entered = [], {}
for line in open(perf_text):
    m = pat.match(line)
    if not m or m.group(1) not in roles:
        continue
    tid, t, edge, call = m.group(1), float(m.group(2)) * 1e6, m.group(3), m.group(4)
    role = roles[tid]
    if edge == 'enter':
        if tool == 'udpcast':
            events.append((t, role, 'send'))
        else:
            entered[tid] = t
    elif call.startswith('recv'):
        events.append((t, role, 'recv'))
    elif tid in entered:
        events.append((entered.pop(tid), role, 'send'))
events.sort()
eng = 'rmcast' if tool == 'rmcast' else 'udpcast'
steps = [('ping-%s-tx' % eng, 'send'), ('pong-%s-rx' % eng, 'recv'), ('pong-%s-tx' % eng, 'send'),
         ('ping-%s-rx' % eng, 'recv')]
spans, i = [], 0
while i < len(events):
    if events[i][1:] != steps[0]:
        i += 1
        continue
    start, k, j = events[i][0], 1, i + 1
    while j < len(events) and k < len(steps):
        if events[j][1:] == steps[k]:
            k += 1
            if k == len(steps):
                spans.append(events[j][0] - start)
        elif events[j][1:] == steps[0]:
            break  # the next Ball went out before this one came back: start over from it
        j += 1
    i = j if k == len(steps) else i + 1
if not spans:
    print('0 - - - -')
    sys.exit(0)
spans.sort()
print('%d %.1f %.1f %.1f %.1f' % (len(spans), statistics.mean(spans), spans[0], spans[len(spans) // 2],
                                  spans[min(len(spans) - 1, int(len(spans) * 0.99))]))
