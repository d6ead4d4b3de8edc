"""End-to-end check of the context demo under load: all three scenarios finish with exact totals, the hybrid one
while busy loops share the monitor's cpu (and, where there are cores enough, a pool thread's).

The binary is the demo's own source built with fewer rounds (--rounds-divisor says how many fewer), so that the
run stays short while the ring still wraps many times in every scenario.
"""

import argparse
import os
import re
import subprocess
import sys
import unittest

import korvu_net as net

BIN = None
DIVISOR = None
POOL_CLIENTS = 40
TOTALS = re.compile(r"total(Request|Response)= (\d+)$")
FINISH = re.compile(r"[0-9]{14}\.[0-9]{9} NOTICE:    Finish (\d+) \S+:\d+$")


def busy_loop(cpu):
    """A process that spins on one cpu until it is killed (or the test dies)."""
    def pin():
        net.die_with_parent()
        os.sched_setaffinity(0, {cpu})
    return subprocess.Popen([sys.executable, "-c", "while True: pass"], preexec_fn=pin)


class Ctxdemo(unittest.TestCase):
    def setUp(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("the demo needs 2 cpus, this process may use %d" % len(allowed))
        self.cpus = allowed[:4]
        self.loops = []

    def tearDown(self):
        for p in self.loops:
            p.kill()
            p.wait()

    def test_fewer_than_two_cpus_are_refused_by_name(self):
        for args, text in ((["--cpus", "6"], "--cpus 6: needs at least 2 cpu numbers\n"),
                           (["--cpus", str(self.cpus[0])], "--cpus %d: needs at least 2 cpu numbers\n" % self.cpus[0])):
            r = subprocess.run([BIN] + args, capture_output=True, text=True, timeout=20)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", text), args)

    def test_every_scenario_finishes_with_exact_totals_while_the_monitors_cpu_is_busy(self):
        k = len(self.cpus)
        demo = net.Program([BIN, "--cpus"] + [str(c) for c in self.cpus])
        try:
            lines = demo.wait_for(lambda ls: any(l.startswith("Hybrid Mode") for l in ls), timeout=300)
            self.assertTrue(any(l.startswith("Hybrid Mode") for l in lines),
                            "direct and pool did not finish:\n" + "\n".join(lines[-20:]))
            # The hybrid monitor runs on the first cpu listed; the pool threads on the others.
            self.loops.append(busy_loop(self.cpus[0]))
            if k >= 3:
                self.loops.append(busy_loop(self.cpus[-1]))
            last_client = "client %d mps=" % (POOL_CLIENTS - 1)
            hybrid = demo.wait_for(lambda ls: any(l.startswith(last_client) for l in ls), timeout=300)
            finished = [int(m.group(1)) for m in map(FINISH.match, hybrid) if m]
            self.assertTrue(any(l.startswith(last_client) for l in hybrid),
                            "hybrid did not finish under load; %d of %d clients did: %s"
                            % (len(finished), POOL_CLIENTS, sorted(finished)))
            # It ends by itself after the hybrid report.
            rest, err = demo.proc.communicate(timeout=60)
            rc, rest = demo.proc.returncode, demo.partial + rest
        finally:
            net.end_program(demo)
        self.assertEqual(rc, 0, err)
        out = demo.lines + rest.splitlines()
        totals = [(m.group(1), int(m.group(2))) for m in map(TOTALS.match, out) if m]
        direct_rounds = 1000000 // DIVISOR
        pool_rounds = 100000 // DIVISOR
        expected = [("Request", (k - 1) * direct_rounds), ("Response", (k - 1) ** 2 * direct_rounds)]
        for _ in ("pool", "hybrid"):
            expected += [("Request", POOL_CLIENTS * pool_rounds), ("Response", POOL_CLIENTS ** 2 * pool_rounds)]
        self.assertEqual(totals, expected, "\n".join(out))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--rounds-divisor", type=int, required=True)
    args, rest = parser.parse_known_args()
    BIN, DIVISOR = args.bin, args.rounds_divisor
    net.run_cases([sys.argv[0]] + rest)
