"""End-to-end checks of ratecheck5, the throughput tool over netmap, between two hosts joined by a veth pair.

The ports are the port layer's AF_PACKET ones ("netmap:kva" on host A, "netmap:kvb" on host B); every frame the
sender builds carries the two hosts' own addresses (korvu_veth), never the configuration's defaults.
"""

import argparse
import itertools
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import korvu_net as net
import korvu_veth as veth
from test_ratecheck4 import SENDER_LINE, cpus, first_busy, receiver_reports, refused_tool_input, sender_cpus

BIN = None
QUICK = ["--nmResetWaitSec", "0"]  # the ports here need no time to settle
# A pace any machine keeps up with: frames of up to 60 records, about a hundred of them a second, which the
# receiving port's ring holds for many seconds should its engine not be scheduled meanwhile.
GENTLE = ["--sendBytesPerSec", "100000", "--sendBytesBurst", "2000"]
# One record a frame, about a hundred frames a second: the receiver sees every frame the sender puts out.
ONE_A_FRAME = ["--sendBytesPerSec", "1800", "--sendBytesBurst", "18", "--maxSendBatch", "1"]
SENDS_NO_MORE = "the send engine lost its socket: nothing more could be sent"


def seq_of(frame):
    """The sequence number in a sender frame's one record; None for any other frame."""
    if frame is None or frame.dst_port != veth.UDP_PORT:
        return None
    (topic, tag, payload), = net.parse_records(frame.payload)
    return struct.unpack("<II", payload)[1] if (topic, tag) == ("t", 1001) else None


def count_like_the_receiver(seqs):
    """missed, outOfOrder and duplicate as the throughput receiver counts them over these seqs, from 0: the first
    of them is good whatever it is."""
    last, out = 0, {"missed": 0, "outOfOrder": 0, "duplicate": 0}
    for i, s in enumerate(seqs):
        if s > last or i == 0:
            out["missed"] += s - last - 1 if last != 0 else 0
        elif s == last:
            out["duplicate"] += 1
        else:
            out["outOfOrder"] += 1
        last = s
    return out


def counts(reports):
    """missed, outOfOrder and duplicate summed over report lines: periods split them, the sums are exact. (Not
    mps(good): a rate over a period a late timer makes longer than a second, so no count.)"""
    return {"missed": sum(int(m.group(5)) for m in reports),
            "outOfOrder": sum(int(m.group(7)) for m in reports),
            "duplicate": sum(int(m.group(8)) for m in reports)}


PORT_COUNTS = re.compile(r"counts of (\S+) at close: rxFrames (\d+) rxDropFault (\d+) rxDropOverflow (\d+) "
                         r"rxDropBad (\d+) rxDropKernel (\d+)$", re.M)


def port_counts(err, port):
    """What a port with scripted faults said at its close: the frames it took and those it lost, by cause."""
    found = [m for m in PORT_COUNTS.finditer(err) if m.group(1) == port]
    if len(found) != 1:
        raise AssertionError("no one closing count of %s in:\n%s" % (port, err))
    names = ("rxFrames", "rxDropFault", "rxDropOverflow", "rxDropBad", "rxDropKernel")
    return dict(zip(names, (int(v) for v in found[0].groups()[1:])))


class Ratecheck5(unittest.TestCase):
    queues = 1

    def setUp(self):
        self.hosts = veth.VethHosts(self.queues)
        self.addCleanup(self.hosts.close)

    def run_tool(self, *args, timeout=20):
        return subprocess.run([BIN] + list(args), capture_output=True, text=True, timeout=timeout)

    def program(self, args, on_b=False, env=None):
        cmd = [BIN] + list(args)
        p = net.Program(self.hosts.command(cmd) if on_b else cmd, env=env)
        self.addCleanup(net.end_program, p)
        return p

    def start_receiver(self, port="netmap:kvb", faults=None):
        """A receiver on host B that has printed its first report: its port was open and taking frames before
        its engine started, and the engine takes its subscription before it reads the first of them."""
        env = dict(os.environ, **({"KORVU_NMPORT_FAULTS": faults} if faults else {}))
        rx = self.program(["--receiver"] + cpus() + QUICK + ["--netmapPort", port], on_b=True, env=env)
        self.assertTrue(rx.wait_for(lambda ls: receiver_reports(ls)), "receiver printed no report")
        return rx

    def start_sender(self, *args, port=None, on_b=False, env=None):
        """A sender on host A to B, or on B to A; on all rings of its host's end unless `port` names one."""
        addresses = veth.B_TO_A if on_b else veth.A_TO_B
        port = port or ("netmap:kvb" if on_b else "netmap:kva")
        return self.program(["--sender"] + sender_cpus() + QUICK + ["--netmapPort", port] + addresses + list(args),
                            on_b=on_b, env=env)

    def wait_for_good(self, rx, periods=2, messages=1):
        rx.wait_for(lambda ls: sum(1 for m in receiver_reports(rx.lines + ls) if int(m.group(3)) >= messages)
                    >= periods, timeout=30)

    def stop_both(self, tx, rx):
        """Stops the sender, then the receiver; returns the sender's lines, the receiver's reports and its
        stderr."""
        tx_rc, tx_out, tx_err = tx.stop()
        self.assertEqual(tx_rc, 0, tx_err)
        rc, out, err = rx.stop()
        self.assertEqual(rc, 0, err)
        return tx.lines + tx_out.splitlines(), receiver_reports(rx.lines + out.splitlines()), err

    def test_sender_to_receiver_across_hosts_without_loss(self):
        rx = self.start_receiver()
        tx = self.start_sender(*GENTLE)
        tx.wait_for(lambda ls: any(SENDER_LINE.match(l) and int(SENDER_LINE.match(l).group(2)) > 0 for l in ls))
        self.wait_for_good(rx)
        tx_lines, reports, _ = self.stop_both(tx, rx)
        sent = [SENDER_LINE.match(l) for l in tx_lines if SENDER_LINE.match(l)]
        self.assertTrue(sent and all(m.group(1) == "8" for m in sent), "\n".join(tx_lines))
        self.assertTrue(any(int(m.group(2)) > 0 for m in sent))
        flowing = [m for m in reports if int(m.group(3)) > 0]
        self.assertGreaterEqual(len(flowing), 2, "\n".join(rx.lines))
        self.assertTrue(all(m.group(1) == "8" and m.group(2) == "10" for m in flowing))  # topic "t" + 9
        # The sender's first message, seq 0, is the first of the receiver's run: good, no duplicate, from the
        # first period on.
        self.assertEqual(counts([first_busy(reports)]), {"missed": 0, "outOfOrder": 0, "duplicate": 0},
                         "\n".join(rx.lines))
        self.assertEqual(counts(reports), {"missed": 0, "outOfOrder": 0, "duplicate": 0}, "\n".join(rx.lines))

    def test_checksummed_frames_are_taken_by_a_kernel_udp_socket(self):
        veth.rx_checksum_off(veth.A_IF)  # the kernel checks both checksums of what arrives on kva
        sock = veth.udp_socket(veth.A_IP)
        self.addCleanup(sock.close)
        sock.settimeout(20)
        cap = veth.FrameCapture(veth.A_IF)
        self.addCleanup(cap.close)
        csum_errors = veth.snmp_counter("Udp", "InCsumErrors")
        tx = self.start_sender("--doChecksum", "true", "--topic", "abc", *GENTLE, on_b=True)
        datagrams = [sock.recv(65536) for _ in range(3)]
        frames = cap.take(3, lambda f: f.dst_port == veth.UDP_PORT)
        tx.stop()
        self.assertEqual(veth.snmp_counter("Udp", "InCsumErrors"), csum_errors)
        seqs = []
        for d in datagrams:
            self.assertLessEqual(len(d), 1500 - 28 - 42)
            for topic, tag, payload in net.parse_records(d):
                self.assertEqual((topic, tag, len(payload)), ("abc", 1001, 8))
                size, seq = struct.unpack("<II", payload)
                self.assertEqual(size, 8)
                seqs.append(seq)
        self.assertEqual(seqs, sorted(set(seqs)))
        self.assertEqual(len(frames), 3)
        for f in frames:
            fields = (f.dst_mac, f.src_mac, f.ethertype, f.version_ihl, f.tos, f.ident, f.flags_fragment, f.ttl,
                      f.protocol, f.src_ip, f.dst_ip, f.src_port, f.dst_port)
            self.assertEqual(fields, (veth.mac_bytes(veth.A_MAC), veth.mac_bytes(veth.B_MAC), 0x0800, 0x45, 0x10, 0,
                                      0x4000, 1, 17, veth.B_IP, veth.A_IP, veth.UDP_PORT, veth.UDP_PORT))
            self.assertEqual(f.total_length, 28 + len(f.payload))
            self.assertEqual(f.udp_length, 8 + len(f.payload))
            self.assertEqual(len(f.raw), 14 + f.total_length, "nothing behind the datagram")
            self.assertTrue(f.ip_checksum_ok(), f.raw.hex())
            self.assertTrue(f.udp_checksum_ok(), f.raw.hex())
            self.assertNotEqual(f.udp_checksum, 0)

    def test_frames_without_checksums_are_refused_by_the_kernel(self):
        sock = veth.udp_socket(veth.A_IP)
        self.addCleanup(sock.close)
        sock.setblocking(False)
        cap = veth.FrameCapture(veth.A_IF)
        self.addCleanup(cap.close)
        header_errors = veth.snmp_counter("Ip", "InHdrErrors")
        tx = self.start_sender(*GENTLE, on_b=True)
        frames = cap.take(3, lambda f: f.dst_port == veth.UDP_PORT)
        end = time.monotonic() + 20
        while veth.snmp_counter("Ip", "InHdrErrors") < header_errors + 3 and time.monotonic() < end:
            time.sleep(0.05)
        tx.stop()
        self.assertEqual(len(frames), 3)
        self.assertTrue(all((f.ip_checksum, f.udp_checksum) == (0, 0) for f in frames))
        self.assertGreaterEqual(veth.snmp_counter("Ip", "InHdrErrors"), header_errors + 3)
        with self.assertRaises(BlockingIOError):
            sock.recv(65536)

    def kernel_sender(self, dont_fragment=True):
        s = veth.udp_socket(veth.A_IP, dont_fragment=dont_fragment)
        self.addCleanup(s.close)
        return s

    def counting_receiver(self, sock):
        """A receiver that has counted datagrams of seq 1, 2, 3 ... with nothing missed; returns it and the next
        seq. Its engine takes the subscription on its first pass."""
        rx = self.start_receiver()
        seq, end = 1, time.monotonic() + 30
        while time.monotonic() < end:
            sock.sendto(net.record("t", 1001, net.netperf_message(seq)), (veth.B_IP, veth.UDP_PORT))
            seq += 1
            if any(int(m.group(3)) > 0 for m in receiver_reports(rx.wait_for(receiver_reports, timeout=0.02))):
                return rx, seq
        self.fail("the receiver never counted a datagram")

    def stop_at_counts(self, rx, expected, timeout=30.0):
        rx.wait_for(lambda ls: counts(receiver_reports(rx.lines + ls)) == expected, timeout=timeout)
        rc, out, err = rx.stop()
        self.assertEqual(rc, 0, err)
        self.assertEqual(counts(receiver_reports(rx.lines + out.splitlines())), expected, "\n".join(rx.lines))
        return err

    def test_datagrams_of_a_kernel_udp_socket_are_counted(self):
        sock = self.kernel_sender()
        rx, base = self.counting_receiver(sock)
        to = (veth.B_IP, veth.UDP_PORT)
        seqs = [base + s for s in (0, 1, 2, 4, 3, 3, 5, 9)]
        # Another topic's records, with sequence numbers that would spoil every count if they got through.
        noise = net.record("u", 1001, net.netperf_message(base + 50))
        sock.sendto(b"".join(net.record("t", 1001, net.netperf_message(s)) for s in seqs[:4]) + noise, to)
        for s in seqs[4:]:
            sock.sendto(noise + net.record("t", 1001, net.netperf_message(s)), to)
        # +0 +1 +2 +4 (1 missed) +3 (out of order) +3 (duplicate) +5 (1 missed) +9 (3 missed)
        self.stop_at_counts(rx, {"missed": 5, "outOfOrder": 1, "duplicate": 1})

    def test_malformed_and_df_clear_datagrams_are_skipped_and_the_rest_still_counted(self):
        sock = self.kernel_sender()
        loose = self.kernel_sender(dont_fragment=False)
        rx, base = self.counting_receiver(sock)
        to = (veth.B_IP, veth.UDP_PORT)
        good = lambda s: net.record("t", 1001, net.netperf_message(s))
        sock.sendto(good(base), to)
        sock.sendto(b"\x01t\x03\x00" + good(base + 100), to)         # length field below 8: the walk ends
        sock.sendto(bytes([70]) + b"t" * 70 + bytes(8) + good(base + 100), to)  # topic longer than 64
        sock.sendto(good(base + 1)[:-3], to)                           # cut short
        sock.sendto(b"", to)
        loose.sendto(good(base + 2), to)                               # DF clear: not a frame of ours
        sock.sendto(good(base + 3), to)
        # Only the cut and the DF-clear seqs are missing; nothing of the malformed bytes is counted.
        self.stop_at_counts(rx, {"missed": 2, "outOfOrder": 0, "duplicate": 0})

    def test_frames_the_port_drops_are_counted_exactly_as_missed(self):
        every = 7
        rx = self.start_receiver(faults="rxDropEvery=%d" % every)
        # A tap beside the receiver's port sees every frame the port sees, in the same order: the port drops
        # frames every, 2 every, ... of them, and whatever a busy machine loses before the port is in neither.
        # What the port's own socket might lose beside them (the kernel, a full ring) it says at its close.
        tap = self.hosts.in_b(lambda: veth.FrameCapture(veth.B_IF))
        self.addCleanup(tap.close)
        arrived = []
        tx = self.start_sender(*ONE_A_FRAME)
        end = time.monotonic() + 60
        while time.monotonic() < end and len(arrived) <= 5 * every:
            tap.take(1 << 30, lambda f: False, timeout=0.1, everything=arrived)
        tx_rc, _, tx_err = tx.stop()
        self.assertEqual(tx_rc, 0, tx_err)
        tap.take(1 << 30, lambda f: False, timeout=0.5, everything=arrived)
        sent = len(arrived)
        self.assertGreater(sent, 5 * every)
        self.assertEqual([seq_of(f) for f in arrived], list(range(sent)), "the sender's frames, once and in order")
        # Then the next seq from host A's kernel, again and again, until the receiver counted it twice (good, then
        # duplicate; one the port drops is not counted), and a report more: all that the port handed on has been
        # counted, the sender's last frames among them, and every marker it took is a duplicate but the first.
        sock = self.kernel_sender()
        counted = lambda ls: counts(receiver_reports(rx.lines + ls))["duplicate"] >= 1
        end = time.monotonic() + 30
        while time.monotonic() < end and not counted([]):
            sock.sendto(net.record("t", 1001, net.netperf_message(sent)), (veth.B_IP, veth.UDP_PORT))
            rx.wait_for(counted, timeout=0.1)
        self.assertTrue(counted([]), "the receiver never counted the marker twice\n" + "\n".join(rx.lines))
        before = len(receiver_reports(rx.lines))
        rx.wait_for(lambda ls: len(receiver_reports(rx.lines + ls)) > before)
        rc, out, err = rx.stop()
        self.assertEqual(rc, 0, err)
        got = counts(receiver_reports(rx.lines + out.splitlines()))
        tap.take(1 << 30, lambda f: False, timeout=0.5, everything=arrived)
        self.assertEqual(tap.drops(), 0, "the tap itself lost frames")
        self.assertEqual([seq_of(f) for f in arrived[sent:]], [sent] * (len(arrived) - sent))
        self.assertIn("scripted faults on netmap:kvb: rxDropEvery=7", err)
        port = port_counts(err, "netmap:kvb")
        self.assertEqual(sum(port.values()), len(arrived), "every frame the tap saw the port took or lost: %s" % port)
        # Missed is every frame of the sender that the port did not hand on, to its script or beside it; but a
        # run of the sender's first frames lost beside the script, which no receiver can know it missed.
        markers = got["duplicate"] + 1  # the first marker taken is good, each one after it a duplicate
        lost = sent - (port["rxFrames"] - markers)
        beside = port["rxDropOverflow"] + port["rxDropBad"] + port["rxDropKernel"]
        self.assertLessEqual(got["missed"], lost, "%s %s" % (got, port))
        self.assertGreaterEqual(got["missed"], lost - beside, "%s %s" % (got, port))
        self.assertEqual(got["outOfOrder"], 0)
        self.assertGreaterEqual(got["missed"], 4)
        if port["rxFrames"] + port["rxDropFault"] == len(arrived):
            # It lost nothing beside its script: the very frames it dropped are known, and so the counts.
            kept = [seq_of(f) for i, f in enumerate(arrived, 1) if i % every != 0]
            self.assertEqual(got, count_like_the_receiver(kept), "\n".join(rx.lines))

    def test_a_failed_tx_sync_stops_the_sender_with_a_message(self):
        # Early, and once the client has long been waiting for room in a full output queue: a dead engine frees
        # no slot, so the client must be told rather than wait for ever.
        for after in (200, 20000):
            env = dict(os.environ, KORVU_NMPORT_FAULTS="txFailAfter=%d" % after)
            tx = self.start_sender(*GENTLE, env=env)
            try:
                out, err = tx.proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                self.fail("txFailAfter=%d: the sender ran on after its port failed" % after)
            self.assertEqual(tx.proc.returncode, 1, err)
            self.assertIn(SENDS_NO_MORE, err)
            self.assertRegex(tx.partial + out, r" CRITICAL:  .*IO error")
        # The very first sync, while the engine is built, fails the run before it starts.
        env = dict(os.environ, KORVU_NMPORT_FAULTS="txFailAfter=0")
        r = subprocess.run([BIN, "--sender"] + cpus() + QUICK + ["--netmapPort", "netmap:kva"] + veth.A_TO_B,
                           capture_output=True, text=True, timeout=30, env=env)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("no send engine for msgSize 8: IO error", r.stderr)

    def test_both_end_in_an_orderly_way_on_sigint_and_sigterm(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            rx = self.start_receiver()
            tx = self.start_sender(*GENTLE)
            tx.wait_for(lambda ls: any(SENDER_LINE.match(l) for l in ls))
            for p in (tx, rx):
                rc, _, err = p.stop(sig, timeout=10)
                self.assertEqual(rc, 0, "signal %d: %s" % (sig, err))

    def test_print_shows_the_effective_configuration(self):
        r = self.run_tool("--receiver", "--print", "--netmapPort", "netmap:kvb")
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["netmapPort"], "netmap:kvb")
        self.assertEqual(doc["korvuName"], "netmap-rx")
        self.assertEqual(doc["busyWait"], "true")
        self.assertNotIn("maxSendBatch", doc)
        s = json.loads(self.run_tool("--sender", "--print").stdout)
        self.assertEqual(s["maxSendBatch"], "60")
        self.assertEqual(s["nmOpenFlags"], "4096")
        self.assertEqual(s["korvuName"], "netmap-tx")

    def test_option_table_for_help_and_bad_cpu_count(self):
        for args, rc, err in ((["--sender"], 0, ""), (["--receiver", "--help"], 0, ""),
                              (["--sender", "--cpus", "3"], 1,
                               "--cpus 3: needs 2 cpu numbers: the engine's and the client's\n")):
            r = self.run_tool(*args)
            self.assertEqual((r.returncode, r.stderr), (rc, err), args)
            r.stdout = " ".join(r.stdout.split())  # as the table wraps its descriptions
            self.assertIn("additional allowed options (after --sender or --receiver)", r.stdout)
            self.assertIn("Warning: korvu-netmap uses netmap driver functions and it is imperative", r.stdout)
            self.assertIn("$sender-host: ./ratecheck5 --sender --netmapPort netmap:p3p2-0", r.stdout)
            self.assertIn("--netmapPort", r.stdout)
            self.assertIn("--dstEthAddr" if "--sender" in args else "--pollWaitTimeMillisec", r.stdout)

    def test_bad_tool_input_is_refused_naming_the_option_or_key(self):
        directory = tempfile.mkdtemp(prefix="ratecheck5-")
        self.addCleanup(shutil.rmtree, directory, True)
        for args, text in refused_tool_input(directory):
            r = self.run_tool(*args)
            self.assertEqual(r.returncode, 1, (args, r.stderr))
            self.assertRegex(r.stderr, "^" + text + "\n$", args)

    def test_bad_runs_end_with_a_clear_error(self):
        tx = ["--sender"] + cpus() + QUICK + ["--netmapPort", "netmap:kva"]
        cases = [
            (tx + ["--srcIp", "198.18.0.300", "--dstIp", veth.B_IP, "--dstEthAddr", veth.B_MAC], "198.18.0.300"),
            (tx + ["--srcIp", veth.A_IP, "--dstIp", "198.18.0", "--dstEthAddr", veth.B_MAC], "198.18.0"),
            (tx + veth.A_TO_B[:4] + ["--dstEthAddr", "02:00:00:12:00"], "02:00:00:12:00"),
            (tx + veth.A_TO_B + ["--maxSendBatch", "0"], "maxSendBatch"),
            (tx + veth.A_TO_B + ["--msgSize", "2000"], "no send engine for msgSize 2000"),
            (tx + veth.A_TO_B + ["--mtu", "70000"], "--mtu 70000: takes a number from 0 to 65535"),
            (tx + veth.A_TO_B + ["--dstPort", "-1"], "--dstPort -1: takes a number from 0 to 65535"),
            (["--sender"] + cpus() + QUICK + ["--netmapPort", "netmap:nosuchif"] + veth.A_TO_B,
             "no local interface named nosuchif"),
            (["--sender"] + cpus() + QUICK + veth.A_TO_B,
             "wrong netmapPort format (examples: netmap:eth0, netmap:eth0-0)"),
            (["--receiver"] + cpus() + QUICK, "cannot open netmapPort UNSPECIFIED"),
            (["--receiver"] + cpus() + QUICK + ["--netmapPort", "netmap:kva-1"], "cannot open netmap:kva-1"),
        ]
        for args, text in cases:
            r = self.run_tool(*args, timeout=30)
            self.assertEqual(r.returncode, 1, (args, r.stderr))
            self.assertIn(text, r.stderr, args)
        r = self.run_tool()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "1st arg needs to be either --sender or --receiver\n")


class Ratecheck5TwoQueues(Ratecheck5):
    """The same pair with two queues each way: a sender on ring pair 1 alone, a receiver on every ring."""
    queues = 2

    def test_a_sender_on_ring_one_reaches_a_receiver_on_all_rings_in_order(self):
        rx = self.start_receiver("netmap:kvb")
        tx = self.start_sender(*GENTLE, port="netmap:kva-1")
        self.wait_for_good(rx)
        _, reports, _ = self.stop_both(tx, rx)
        self.assertEqual(counts([first_busy(reports)]), {"missed": 0, "outOfOrder": 0, "duplicate": 0},
                         "\n".join(rx.lines))
        self.assertEqual(counts(reports), {"missed": 0, "outOfOrder": 0, "duplicate": 0}, "\n".join(rx.lines))


def load_tests(loader, tests, pattern):
    # The two-queue pair runs only its own case; every other one is the single pair's.
    suite = unittest.TestSuite()
    suite.addTests(loader.loadTestsFromTestCase(Ratecheck5))
    suite.addTest(Ratecheck5TwoQueues("test_a_sender_on_ring_one_reaches_a_receiver_on_all_rings_in_order"))
    return suite


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    BIN = args.bin
    net.run_cases([sys.argv[0]] + rest)
