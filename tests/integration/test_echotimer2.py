"""End-to-end checks of the round-trip tool, in a private network namespace: echotimer2 over udpcast, and the same
cases for echotimer1 over rmcast (--transport rmcast); where the transports differ, the case says how."""

import argparse
import os
import re
import select
import signal
import struct
import subprocess
import sys
import time
import unittest

import korvu_net as net
import korvu_transports as transports

BIN = None
T = None  # the program's transport (korvu_transports)
# Both programs may share the first two cores this test may use, A and B: the pinger's threads on A B A, the
# ponger's on B A B.
A, B = [str(c) for c in (sorted(os.sched_getaffinity(0)) * 2)[:2]]
PING = ["-r", "ping", "--cpus", A, B, A]
PONG = ["--cpus", B, A, B]
REPORT = re.compile(r"^round trip time \(sec\):\((\d+)/(\d+)\):mean=(\d+\.\d{9}) std_dev=(\S+) "
                    r"min=(\d+\.\d{9}) max=(\d+\.\d{9}) sampleSize=(\d+)$")
# Either form of the report: with samples, or none when no echo came back in time.
ANY_REPORT = re.compile(r"^round trip time \(sec\):\(\d+/\d+\):(mean=\d+\.\d{9} .* sampleSize=\d+|NA sampleSize=0)$")
PONGER_STARTED = "Started, press ctrl-c to stop"
# The first progress character of a pinger at 10 Balls a second, after a ponger that is up. Over udpcast the first
# echo is back long before the tenth Ball. Over rmcast an echo travels only once the pinger's receive engine has
# heard the ponger's advert and opened its backup session, up to an advert period (one second, ten Balls) after
# the pinger's start: the first characters may be x's.
FIRST_PROGRESS = {"udpcast": r"^\.+$", "rmcast": r"^x*\.+$"}
# What a pinger shows of the backup sessions that its Balls and their echoes need, where there are such sessions.
SESSIONS_SHOWN = {"udpcast": [], "rmcast": ["BackupRecvSession started 127.0.0.1:", "BackupSendSessionT started: "]}


# The usage text, word for word: the transport's name in it twice (rmcast's once as "rmcast network"), then the
# program's.
USAGE = ("Warning: korvu {messaging} messaging uses multicast functions and it is imperative that multicast is enabled "
         "(stop the firewall?) on your network for this to work.This program can be used to test round trip korvu "
         "{transport} message latency among a group of hosts.The source code is in example dir: {program}\n"
         "Usage example: \nponger$ sudo ./{program} -I 192.168.2.101\npinger$ sudo ./{program} -r ping -I "
         "192.168.2.100\nwould start the test using two host ponger and pinger with default settings.")
MESSAGING = {"udpcast": "udpcast", "rmcast": "rmcast network"}


def refused_values(ping, pong):
    """Values no run can take, each with the one line it is refused with: sizes outside a Ball's (its size and send
    time, up to what the help says), no rate, too few cpus; `ping` and `pong` are a role's arguments."""
    sizes = ": takes a number from 16 to 1000\n"
    cpus = ": needs 3 cpu numbers: the receive engine's, the send engine's and the client's\n"
    return [
        (ping + ["--msgSize", "0"], "--msgSize 0" + sizes),
        (pong + ["--msgSize", "15"], "--msgSize 15" + sizes),
        (ping + ["--msgSize", "8"], "--msgSize 8" + sizes),
        (ping + ["--msgSize", "1001"], "--msgSize 1001" + sizes),
        (ping + ["--msgPerSec", "0"], "--msgPerSec 0: takes a number from 1 to 65535\n"),
        (["-r", "ping", "--cpus", "6"], "--cpus 6" + cpus),
        (["--cpus", "0", "1"], "--cpus 0 1" + cpus),
    ]


def started_pinger(skip):
    return "Started with the first %d values ignored(x), press ctrl-c to get results" % skip


def ball(size, send_time, length=None):
    """A Ball payload: its size field, its send time, zeros up to `length` bytes (the size by default)."""
    length = size if length is None else length
    head = struct.pack("<Qq", size, send_time)
    return (head + bytes(max(0, length - 16)))[:length]


PROBE_TIME = 1  # a send time no pinger takes for a round trip: a stray probe echo is dropped, not measured


def probe_ball():
    """A Ball of the smallest size, which any ponger echoes, marked by its send time."""
    return ball(16, PROBE_TIME)


def is_probe(payload):
    return payload[8:16] == struct.pack("<q", PROBE_TIME)


def seconds(text):
    whole, frac = text.split(".")
    return int(whole) * 1000000000 + int(frac)


def records_of(datagrams, topic):
    return [payload for d in datagrams for t, tag, payload in T.records(d) if t == topic and tag == 1001]


class RoundTripTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        net.loopback_multicast()

    def run_tool(self, *args, timeout=20):
        return subprocess.run([BIN] + list(args), capture_output=True, text=True, timeout=timeout)

    def program(self, args):
        """A program that is killed at the end of the test whatever happened, so that a failed test leaves no
        ponger behind to echo into the next one."""
        p = net.Program(args)
        self.addCleanup(net.end_program, p)
        return p

    def start_ponger(self, *args, cap=None):
        """A ponger that has echoed a probe Ball: its receive engine takes the subscription on its first passes,
        and a pinger started before that would lose its first Balls. The probe's echo comes through `cap` when
        given (then a ready receiver of the echoes, where the transport has such a thing), else a capture of its
        own."""
        ponger = self.program([BIN] + PONG + list(args))
        self.assertIn(PONGER_STARTED, ponger.wait_for(lambda ls: PONGER_STARTED in ls), "ponger did not start")
        own = cap is None
        cap, inj = cap or T.capture("pong"), T.injector("ping")
        try:
            end = time.monotonic() + 20
            while time.monotonic() < end:
                inj.send([("ping", 1001, probe_ball())])
                if any(is_probe(p) for p in records_of(cap.take(2, timeout=0.1), "pong")):  # the ping, its echo
                    return ponger
            self.fail("the ponger echoed no probe")
        finally:
            if own:
                cap.close()
            inj.close()

    def finish(self, program, timeout=60):
        """Waits for a program that ends by itself; returns (exit code, all stdout lines, stderr)."""
        out, err = program.proc.communicate(timeout=timeout)
        return program.proc.returncode, program.lines + (program.partial + out).split("\n"), err

    def report_of(self, lines):
        reports = [REPORT.match(l) for l in lines if REPORT.match(l)]
        self.assertEqual(len(reports), 1, "\n".join(lines))
        return reports[0]

    def check_paced_report(self, lines, progress):
        """A pinger's last lines at 10 Balls/s for 4 s: the progress line, then its one report, whole and sound;
        returns the report's match."""
        started = lines.index(started_pinger(1))
        self.assertRegex(lines[started + 1], progress)
        m = self.report_of(lines)
        # the report's leading newline ends the progress line
        self.assertEqual(lines[started + 2], m.group(0))
        self.assertEqual(lines[started + 3:], ["", ""])
        samples, sent, mean, std_dev, lo, hi, size = m.groups()
        self.assertGreater(int(size), 0)
        self.assertEqual(samples, size)
        self.assertGreater(int(sent), 0)
        self.assertLessEqual(seconds(lo), seconds(mean))
        self.assertLessEqual(seconds(mean), seconds(hi))
        self.assertGreaterEqual(float(std_dev), 0.0)
        self.assertLessEqual(int(sent), 1 + 10 * 4, "paced to msgPerSec")
        return m

    def thread_cpus(self, pid, names):
        """The allowed cpus of each named thread of a process, once all of them have named themselves."""
        out = net.thread_cpus(pid, names)
        return tuple(out[n][0] if n in out else None for n in names)

    def test_pinger_and_ponger_measure_round_trips_until_the_run_time(self):
        ponger = self.start_ponger()
        # Six busy threads on two cores: a thread may wait milliseconds for its turn, and a Ball that the pacing
        # could not send in its slot is not made up later. A low rate still gets all its Balls out.
        pinger = self.program([BIN] + PING + ["--msgPerSec", "10", "--runTime", "4"])
        first = pinger.wait_for(lambda ls: started_pinger(1) in ls)
        threads = self.thread_cpus(pinger.proc.pid, (T.rx_thread, T.tx_thread, "pinger"))
        rc, shown, err = self.finish(pinger)
        lines = T.own_lines(shown)
        self.assertEqual(rc, 0, err)
        for text in SESSIONS_SHOWN[T.name]:
            self.assertTrue(any(text in l for l in shown), text)
        self.assertEqual(first[0], "initailizing...")
        self.assertIn(started_pinger(1), lines)
        self.assertEqual(threads, (A, B, A))
        # one progress character per msgPerSec Balls; the first echo is back long before the tenth Ball
        self.check_paced_report(lines, FIRST_PROGRESS[T.name])
        rc, out, err = ponger.stop()
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "")
        self.assertEqual(T.own_text(out), "", "a ponger prints nothing at the end")

    def test_skip_first_ignores_the_first_echoes(self):
        ponger = self.start_ponger()
        # The first progress character comes after 5 Balls, before 8 echoes can have come back.
        rc, lines, err = self.finish(self.program([BIN] + PING + ["--msgPerSec", "5", "--skipFirst", "8",
                                                               "--runTime", "4"]))
        lines = T.own_lines(lines)
        self.assertEqual(rc, 0, err)
        self.assertIn(started_pinger(8), lines)
        progress = lines[lines.index(started_pinger(8)) + 1]
        self.assertRegex(progress, r"^x[x.]*$")
        # At most 1 + 5 * 4 Balls go out, and the 8 skipped echoes are of 8 of them.
        sent = [int(m.group(1)) for m in map(re.compile(r"^round trip time \(sec\):\(\d+/(\d+)\):").match, lines) if m]
        self.assertEqual(len(sent), 1, "\n".join(lines))
        self.assertLessEqual(sent[0], 1 + 5 * 4 - 8, "Balls sent while skipping are not counted")
        # Nothing is measured while every echo is skipped.
        rc, lines, err = self.finish(self.program([BIN] + PING + ["--msgPerSec", "1000", "--skipFirst", "1000000",
                                                               "--runTime", "2"]))
        self.assertEqual(rc, 0, err)
        self.assertIn("round trip time (sec):(0/0):NA sampleSize=0", lines)
        ponger.stop()

    def test_help_bad_role_and_bad_values_end_with_a_clear_error(self):
        r = self.run_tool("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Allowed options:", r.stdout)
        words = " ".join(r.stdout.split())  # the table wraps the text where its words fall
        self.assertIn("This program can be used to test round trip korvu %s message latency" % T.name, words)
        usage = USAGE.format(messaging=MESSAGING[T.name], transport=T.name, program=os.path.basename(BIN))
        self.assertIn(" ".join(usage.split()), words)
        self.assertIn("pinger$ sudo ./%s -r ping -I 192.168.2.100" % os.path.basename(BIN), r.stdout)
        r = self.run_tool("-r", "pang")
        self.assertEqual(r.returncode, 255)
        self.assertIn("Allowed options:", r.stdout)
        self.assertIn("--role pang: ping or pong", r.stderr)
        cases = [
            (["--cpus", "0", "1"], "--cpus 0 1: needs 3 cpu numbers"),
            (["--cpus", A, B, "999"], "--cpus 999: this machine has cores 0 to"),
            (["--cpus", A, B, "63"], "--cpus 63"),
            (["--msgSize", "-1"], "the argument ('-1') for option '--msgSize' is invalid"),
            (["--msgSize", "70000"], "'--msgSize' is invalid"),
            (["--msgPerSec", "65536"], "'--msgPerSec' is invalid"),
            (["--runTime", "-5"], "'--runTime' is invalid"),
            (["-I", "10.99.99.99"] + PONG, "10.99.99.99 does not resolve locally"),
        ]
        for args, text in cases:
            r = self.run_tool(*args)
            self.assertNotEqual(r.returncode, 0, args)
            self.assertIn(text, r.stderr, args)
            self.assertNotIn("Started", r.stdout, args)

    def test_default_cpus_give_way_to_the_core_a_narrower_mask_allows(self):
        # Started on one core alone, as taskset -c starts it, a ponger runs its three threads there instead of on
        # the default cores 0 1 2, and says so once.
        core = net.narrow_core()
        notice = re.compile(r"[0-9]{14}\.[0-9]{9} NOTICE:    " + re.escape(
            "--cpus 0 1 2 (the default): this process may use core %d; running on cpus %d %d %d" % ((core,) * 4))
            + r" \S+:\d+$")
        ponger = self.program(net.on_cores([core], [BIN]))
        self.assertIn(PONGER_STARTED, ponger.wait_for(lambda ls: PONGER_STARTED in ls), "ponger did not start")
        threads = net.thread_cpus(ponger.proc.pid, [T.rx_thread, T.tx_thread, "ponger"])
        rc, out, err = ponger.stop()
        self.assertEqual(rc, 0, err)
        lines = ponger.lines + out.splitlines()
        self.assertEqual(len([l for l in lines if notice.match(l)]), 1, "\n".join(lines))
        self.assertEqual({c for cpus in threads.values() for c in cpus}, {str(core)}, threads)
        # Numbers given are never replaced: one outside the mask is refused by name.
        other = net.other_core(core)
        if other is not None:
            r = subprocess.run(net.on_cores([core], [BIN, "--cpus", str(core), str(core), str(other)]),
                               capture_output=True, text=True, timeout=20)
            self.assertEqual((r.returncode, r.stderr), (1, "--cpus %d: this process may use core %d\n" % (other, core)))

    def test_sizes_no_ball_has_no_rate_and_too_few_cpus_are_refused_by_name(self):
        for args, text in refused_values(PING, PONG):
            r = self.run_tool(*args)
            self.assertEqual((r.returncode, r.stderr), (1, text), args)
            self.assertNotIn("initailizing...", r.stdout, args)

    def test_badly_sized_balls_are_dropped_and_counted_while_the_ponger_goes_on(self):
        cap = T.capture("pong")
        ponger = self.start_ponger("--msgSize", "64", cap=cap)
        inj = T.injector("ping")
        good = [ball(16, 123456789), ball(64, 987654321), ball(40, 5)]
        inj.send([("ping", 1001, ball(100, 1))])                # beyond the ponger's msgSize
        inj.send([("ping", 1001, good[0])])
        inj.send([("ping", 1001, ball(8, 2, length=16))])       # below the two fields
        inj.send([("ping", 1001, ball(2 ** 63, 3, length=64))])  # far beyond
        inj.send([("ping", 1001, good[1])])
        inj.send([("ping", 1001, ball(65, 4, length=65)), ("ping", 1001, good[2])])
        echoes = []
        end = time.monotonic() + 10
        while len([e for e in echoes if not is_probe(e)]) < 3 and time.monotonic() < end:
            echoes += records_of(cap.take(1, timeout=max(0.1, end - time.monotonic())), "pong")
        inj.close()
        rc, out, err = ponger.stop()
        echoes += records_of(cap.take(10, timeout=0), "pong")  # whatever it echoed before it ended
        cap.close()
        self.assertEqual([e for e in echoes if not is_probe(e)], good)
        self.assertEqual(rc, 0, err)
        self.assertIn("dropped 4 Balls of a size outside 16..64", err)

    def test_stop_signal_during_the_run_time_ends_the_wait_at_once(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            ponger = self.program([BIN] + PONG + ["--runTime", "600"])
            ponger.wait_for(lambda ls: PONGER_STARTED in ls)
            pinger = self.program([BIN] + PING + ["--msgPerSec", "1000", "--runTime", "600"])
            # Started: the handler is in, and the run-time wait is under way or about to be
            self.assertIn(started_pinger(1), pinger.wait_for(lambda ls: started_pinger(1) in ls))
            began = time.monotonic()
            rc, out, err = pinger.stop(sig, timeout=30)
            self.assertLess(time.monotonic() - began, 30)
            self.assertEqual(rc, 0, "signal %d: %s" % (sig, err))
            # under load the echoes may not be back yet: a report of either form shows that the wait ended
            self.assertEqual(len([l for l in out.split("\n") if ANY_REPORT.match(l)]), 1, out)
            rc, out, err = ponger.stop(sig, timeout=30)
            self.assertEqual(rc, 0, "signal %d: %s" % (sig, err))

    def test_forged_pongs_out_of_bounds_are_dropped_not_measured(self):
        # No ponger: every echo is forged. Send times 0, INT64_MIN and INT64_MAX give round trips of decades,
        # beyond the int64 range and below zero; one datagram holds all three, so they count in threes.
        forged = [("pong", 1001, ball(16, t)) for t in (0, -2 ** 63, 2 ** 63 - 1)]
        pinger = self.program([BIN] + PING + ["--msgPerSec", "10", "--skipFirst", "0", "--runTime", "3"])
        self.assertIn(started_pinger(0), pinger.wait_for(lambda ls: started_pinger(0) in ls))
        inj = T.injector("pong")
        self.addCleanup(inj.close)
        while True:  # until the run time ends the pinger
            inj.send(forged)
            try:
                pinger.proc.wait(timeout=0.05)
                break
            except subprocess.TimeoutExpired:
                pass
        rc, lines, err = self.finish(pinger)
        self.assertEqual(rc, 0, err)
        self.assertTrue(any(re.match(r"^round trip time \(sec\):\(0/\d+\):NA sampleSize=0$", l) for l in lines),
                        "\n".join(lines))
        m = re.search(r"^dropped (\d+) echoes with a round trip outside 0\.\.60 s$", err, re.M)
        self.assertIsNotNone(m, err)
        self.assertGreaterEqual(int(m.group(1)), 3)
        self.assertEqual(int(m.group(1)) % 3, 0)

    def test_msg_size_is_the_size_of_the_balls_on_the_wire(self):
        for asked, sent in (("16", 16), ("200", 200), ("512", 512), ("1000", 512)):
            cap = T.capture("ping")
            pinger = self.program([BIN] + PING + ["--msgPerSec", "100", "--msgSize", asked])
            balls = []
            end = time.monotonic() + 10
            while len(balls) < 2 and time.monotonic() < end:
                balls += records_of(cap.take(1, timeout=max(0.1, end - time.monotonic())), "ping")
            rc, out, err = pinger.stop()
            cap.close()
            self.assertEqual(rc, 0, err)
            self.assertGreaterEqual(len(balls), 2, asked)
            now = time.time_ns()
            for b in balls:
                self.assertEqual(len(b), sent, asked)
                size, send_time = struct.unpack_from("<Qq", b)
                self.assertEqual(size, sent, asked)
                self.assertLess(abs(now - send_time), 60 * 10 ** 9, asked)
                self.assertEqual(b[16:], bytes(sent - 16), asked)
            # No ponger: nothing came back.
            self.assertIn("round trip time (sec):(0/0):NA sampleSize=0", out.split("\n"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    transports.add_argument(parser)
    args, rest = parser.parse_known_args()
    BIN = args.bin
    T = transports.TRANSPORTS[args.transport]
    net.run_cases([sys.argv[0]] + rest)
