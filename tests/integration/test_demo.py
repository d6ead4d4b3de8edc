"""The README's first command, scripts/demo, run for a few seconds on an already built ratecheck4: it shows both
programs' report lines and ends with its summary line, whose numbers parse. Loss is not checked: udpcast resends
nothing, and a busy machine may keep the receiver off its cores."""

import argparse
import os
import re
import subprocess
import sys
import unittest

import korvu_net as net

BIN = None
DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo")
SECONDS = 3
SUMMARY = re.compile(r"^demo: sent about (\d+\.\d) M messages, received about (\d+\.\d) M, missed (\d+) "
                     r"\((\d+) after the first second\); udpcast is unreliable by design: .* the reports show it "
                     r"as missed$")
REPORT = r"^[0-9]{14}\.[0-9]{9} NOTICE:    msgSize=8 "


class Demo(unittest.TestCase):
    def test_a_short_run_shows_the_reports_and_ends_with_the_summary_line(self):
        env = dict(os.environ, KORVU_DEMO_SECONDS=str(SECONDS), KORVU_DEMO_BIN=BIN)
        # Bounded: the demo itself gives each program 10 s to stop and the sender seconds + 20 to report.
        r = subprocess.run([DEMO], capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertTrue(lines, r.stderr)
        m = SUMMARY.match(lines[-1])
        self.assertIsNotNone(m, "the last line is no summary: %r" % lines[-1])
        sent, received, missed, after_first = float(m.group(1)), float(m.group(2)), int(m.group(3)), int(m.group(4))
        self.assertGreater(sent, 0, lines[-1])
        self.assertGreater(received, 0, lines[-1])
        self.assertLessEqual(after_first, missed, lines[-1])
        # The sender's and the receiver's sections, each with its report lines: a start one and one a second.
        sender = lines.index(next(l for l in lines if l.startswith("== sender: ratecheck4 --sender")))
        receiver = lines.index(next(l for l in lines if l.startswith("== receiver: ratecheck4 --receiver")))
        self.assertLess(sender, receiver)
        self.assertGreaterEqual(sum(1 for l in lines[sender:receiver] if re.match(REPORT + r"mps=\d+$", l)), SECONDS)
        self.assertGreaterEqual(sum(1 for l in lines[receiver:] if re.match(REPORT + r"msgOverhead=", l)), SECONDS)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    BIN = os.path.abspath(args.bin)
    net.run_cases([sys.argv[0]] + rest)
