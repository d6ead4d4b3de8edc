"""End-to-end checks of msgconsole1, the console over tcpcast, in a private network namespace: two consoles, each
with a send and a receive engine, exchange text messages and messages with memory attachments, also when one of
them listens to thousands of topics."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import korvu_net as net
from test_msgconsole2 import Console, refused_console_values

BIN = None
WAIT = 30.0
USAGE_START = ("Warning: By default (unless configuring mcastEmu) korvu-tcpcast uses tcp AND udp multicast functions "
               "and it is imperative that multicast is enabled (turn off firewall?) for this to work.\n"
               "It can run as a console that send and receive messages using korvu-tcpcast lib. ctrl-d terminate.\n"
               "expect one argument of the config file name. Here is the example format of the config file:\n")


class Msgconsole1(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        net.loopback_multicast()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="msgconsole1-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def console(self, name, k, member_tags=None, listens=()):
        init = "".join("listen %s\n" % t for t in ("req",) + tuple(listens)) + "ostr\n"
        doc = {"transports": {"request": {"topicRegex": "req.*", "tx": True, "rx": True}},
               "maxMessageSize": "1024", "inBufferSizePower2": "10", "coreBitMask": net.core_mask(k),
               "allowRecvMemoryAttachment": "1002", "secWaitAfterInputDone": 0, "initCmd": init}
        if member_tags is not None:  # set only where the engine reads it first
            del doc["allowRecvMemoryAttachment"]
            doc["transports"]["request"]["allowRecvMemoryAttachment"] = member_tags
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(doc, f)
        c = Console([BIN, path])
        self.addCleanup(c.end)
        return c

    def connected(self, sender, receiver, tag):
        """Probes until the receiver prints one of the sender's: until its session to the sender's engine has
        started, what the sender publishes may reach only the sender's own receiver."""
        probe = "1001 probe-" + tag
        end, n = time.monotonic() + WAIT, 0
        while time.monotonic() < end and not any(l.startswith(probe) for l in receiver.lines):
            sender.send("sendstr 1001 probe-%s%d" % (tag, n))
            n += 1
            receiver.read_until(lambda ls: any(l.startswith(probe) for l in ls), timeout=0.3)
        self.assertTrue(any(l.startswith(probe) for l in receiver.lines), sender.errors() + receiver.errors())

    def test_usage_without_a_file(self):
        r = subprocess.run([BIN], capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith(USAGE_START), r.stdout[:400])
        self.assertIn('"initCmd"            : "listen req\\nostr\\ntopic req\\n"', r.stdout)
        self.assertIn("None-console specific configurable and their default values:", r.stdout)
        self.assertIn('"maxTcpReadBytes"', r.stdout)
        self.assertIn("CONSOLE LANGUAGE:", r.stdout)

    def test_values_no_run_can_take_are_refused_naming_the_key(self):
        for path, text in refused_console_values(self.dir, {"topicRegex": "req.*"}):
            r = subprocess.run([BIN, path], capture_output=True, text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 1, (path, r.stderr))
            self.assertRegex(r.stderr, "^" + text + "\n$", path)

    def test_two_consoles_exchange_text_and_attachments(self):
        a = self.console("a.json", 2)
        b = self.console("b.json", 3)
        a.send("topic req")
        self.connected(a, b, "a")
        a.send("sendstratt 1002 hello there", "the attached line")
        self.assertTrue(b.read_until(lambda ls: "the attached line" in ls), "\n".join(b.lines))
        at = b.lines.index("the attached line")
        self.assertEqual(b.lines[at - 1], "1002 hello there")
        a.send("sendhexatt 1002 41 42", "43 44 45")
        self.assertTrue(b.read_until(lambda ls: "CDE" in ls), "\n".join(b.lines))
        self.assertEqual(b.lines[b.lines.index("CDE") - 1], "1002 AB")
        # And back: b publishes, a prints.
        b.send("topic req")
        self.connected(b, a, "b")
        b.send("sendstratt 1002 reply", "from b")
        self.assertTrue(a.read_until(lambda ls: "from b" in ls), "\n".join(a.lines))
        for c in (a, b):
            c.close_input()
            self.assertEqual(c.finish(), 0, c.errors())
            self.assertNotIn("syntax error", c.errors())

    def test_attachment_tags_set_in_the_member_print_the_attachment(self):
        a = self.console("a.json", 2)
        b = self.console("b.json", 3, member_tags="1002 5")
        a.send("topic req")
        self.connected(a, b, "a")
        a.send("sendstratt 5 library", "never printed")  # rebuilt under a library tag: released, not printed
        a.send("sendstratt 1002 hello there", "the attached line")
        self.assertTrue(b.read_until(lambda ls: "the attached line" in ls), "\n".join(b.lines))
        self.assertEqual(b.lines[b.lines.index("the attached line") - 1], "1002 hello there")
        a.close_input()
        self.assertEqual(a.finish(), 0, a.errors())
        b.close_input()
        self.assertEqual(b.finish(), 0, b.errors())
        self.assertFalse(any("never printed" in l or "library" in l for l in b.lines), "\n".join(b.lines))


    def test_consoles_of_thousands_of_listen_lines_are_served(self):
        """On a link of MTU 1500 the key, 1,300 or 10,000 subscriptions of 60 characters and the ready mark do not
        fit one send: what the socket does not take follows as it drains, and the console is served."""
        net.sh("ip", "link", "set", "lo", "mtu", "1500")
        self.addCleanup(net.sh, "ip", "link", "set", "lo", "mtu", "65536")
        for n in (1300, 10000):
            with self.subTest(listens=n):
                topics = [("req-%d-" % i).ljust(60, "x") for i in range(n)]
                a = self.console("a%d.json" % n, 2)
                b = self.console("b%d.json" % n, 3, listens=topics)
                a.send("topic req")
                self.connected(a, b, "a")
                # The sender takes the subscriptions as they arrive: the last of them is served soon after.
                a.send("topic " + topics[-1])
                self.connected(a, b, "last%d-" % n)
                for c in (a, b):
                    self.assertNotIn("error when sending", c.errors())
                    c.close_input()
                    self.assertEqual(c.finish(), 0, c.errors())

    def test_listens_past_what_a_sender_takes_are_refused_and_the_rest_served(self):
        """A sender takes at most 32,768 subscriptions from one receiver, and dropped one that held more at every
        advert: the console's listens past that are refused with an error line each, and the ones that fit are
        served once all of them are in."""
        most = 32768
        topics = [("req-%d-" % i).ljust(60, "x") for i in range(most - 1 + 5)]  # "req" is the console's first
        a = self.console("a.json", 2)
        b = self.console("b.json", 3, listens=topics)
        a.send("topic req")
        self.connected(a, b, "a")
        dropping = "subscriptions from "
        end = time.monotonic() + 2 * WAIT
        while (time.monotonic() < end and b.errors().count(" listen refused: ") < 5
               and dropping not in a.errors()):
            b.read_until(lambda ls: False, timeout=0.2)  # the console's own output, while the lines are applied
        self.assertNotIn(dropping, a.errors()[-4000:])
        errors = b.errors()
        for t in topics[most - 1:]:
            self.assertIn(" listen refused: " + t, errors)
        self.assertEqual(errors.count(" listen refused: "), 5, errors[:2000])
        a.send("topic " + topics[most - 2])  # the last that fits
        self.connected(a, b, "last-")
        self.assertNotIn(dropping, a.errors()[-4000:])
        for c in (a, b):
            c.close_input()
            self.assertEqual(c.finish(), 0, c.errors()[:2000])

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    BIN = args.bin
    net.run_cases([sys.argv[0]] + rest)
