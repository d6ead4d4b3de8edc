"""End-to-end checks of msgconsole2, the console over udpcast, in a private network namespace."""

import argparse
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import korvu_net as net

BIN = None
WAIT = 30.0  # the bound of every wait; a busy 2-core machine needs seconds at worst
USAGE_START = ("Warning: korvu-udpcast uses udp multicast functions and it is imperative that multicast is enabled "
               "(turn off firewall?) for this to work.\n"
               "It can run as a console that send and receive messages using korvu-udpcast lib. ctrl-d terminate.\n"
               "expect one argument of the config file name. Here is the example format of the config file:\n")


def hex_line(tag, body):
    return str(tag) + "".join(" %02x" % b for b in body)


def zero_record(length):
    """The attachment record as a console sends it over udpcast: no pointers, just the length."""
    return bytes(16) + struct.pack("<Q", length)


def refused_console_values(directory, member):
    """Console files no run can take, each with the one line the console is refused with, as a pattern: numbers of
    the console's own that are none or out of range, and size powers no ring can have, named by their keys.
    `member` is a transports member of the console's transport (without tx and rx)."""
    def cfg(name, top=None, tx=None, rx=None):
        doc = {"transports": {}, "maxMessageSize": 32, "inBufferSizePower2": 4, "coreBitMask": net.core_mask()}
        doc.update(top or {})
        if tx is not None:
            doc["transports"]["sender"] = dict(member, tx=True, **tx)
        if rx is not None:
            doc["transports"]["receiver"] = dict(member, rx=True, **rx)
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    no_space = r"failed to allocated space at \./korvu/pattern/LockFreeBufferMisc\.hpp:\d+"
    sizes = " is not a number from 1 to 65535"
    powers = " is not a number from 0 to 65535"
    return [
        (cfg("word.json", {"maxMessageSize": "abc"}), re.escape('maxMessageSize: "abc"' + sizes)),
        (cfg("zero.json", {"maxMessageSize": 0}), re.escape('maxMessageSize: "0"' + sizes)),
        (cfg("wide.json", {"maxMessageSize": 70000}), re.escape('maxMessageSize: "70000"' + sizes)),
        (cfg("array.json", {"maxMessageSize": [1024]}), re.escape("maxMessageSize: an array" + sizes)),
        (cfg("signed.json", {"inBufferSizePower2": "-1"}), re.escape('inBufferSizePower2: "-1"' + powers)),
        (cfg("object.json", {"inBufferSizePower2": {"a": 4}}), re.escape("inBufferSizePower2: an object" + powers)),
        (cfg("ring.json", {"inBufferSizePower2": 40}), "inBufferSizePower2=40: " + no_space),
        (cfg("out.json", tx={"outBufferSizePower2": 40}), "outBufferSizePower2=40: " + no_space),
        (cfg("outtop.json", {"outBufferSizePower2": "33"}, tx={}), "outBufferSizePower2=33: " + no_space),
        (cfg("cmd.json", rx={"cmdBufferSizePower2": 40}), "cmdBufferSizePower2=40: " + no_space),
    ]


class Console:
    """A console with its standard input on a pipe, its output read line by line and its errors in a file."""

    def __init__(self, args, env=None):
        self.err = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True,
                                     env=env)
        self.lines, self.partial, self.eof = [], "", False

    def send(self, *lines):
        self.proc.stdin.write("".join(line + "\n" for line in lines))
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def read_until(self, predicate, timeout=WAIT):
        """Reads output lines until predicate(all lines so far) holds, the output ends or the time is up;
        returns whether it holds."""
        end = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while not predicate(self.lines) and not self.eof:
            left = end - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 65536).decode(errors="replace")
            if not chunk:
                self.eof = True
                break
            *done, self.partial = (self.partial + chunk).split("\n")
            self.lines.extend(done)
        return predicate(self.lines)

    def finish(self, timeout=WAIT):
        """Waits for the end of a console whose input is closed; returns the exit code."""
        self.read_until(lambda ls: False, timeout=timeout)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def errors(self):
        self.err.seek(0)
        return self.err.read()

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        self.err.close()


class Msgconsole2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        net.loopback_multicast()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="msgconsole2-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def config(self, name="c.json", **top):
        doc = {"transports": {"request": {"topicRegex": "req.*", "loopback": True, "tx": True, "rx": True}},
               "maxMessageSize": "32", "inBufferSizePower2": "8", "coreBitMask": net.core_mask(), "initCmd": ""}
        doc.update(top)
        doc = {k: v for k, v in doc.items() if v is not None}  # None leaves a key out
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    def console(self, path, cores=None):
        """A console on its file; started allowed only `cores` when given, as taskset -c starts it."""
        c = Console(net.on_cores(cores, [BIN, path]) if cores else [BIN, path])
        self.addCleanup(c.end)
        return c

    def injector(self):
        i = net.Injector()
        self.addCleanup(i.close)
        return i

    def until_printed(self, console, line, act, every=0.25):
        """Repeats act() until the console prints the line: subscriptions and mode switches take effect
        a little after the command."""
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            act()
            if console.read_until(lambda ls: line in ls, timeout=every):
                return
        self.fail("never printed %r; got %r; errors %r" % (line, console.lines[-5:], console.errors()))

    def test_usage_without_one_argument(self):
        for args in ([], ["--help"], ["-h"], ["a.json", "b.json"]):
            r = subprocess.run([BIN] + args, capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(r.returncode, 1, args)
            self.assertTrue(r.stdout.startswith(USAGE_START), r.stdout[:400])
            example, rest = r.stdout[len(USAGE_START):].split(
                "None-console specific configurable and their default values:\n", 1)
            self.assertTrue(all(l.startswith("    ") for l in example.splitlines()), example)
            doc = json.loads(example)
            self.assertEqual(doc["transports"]["request"]["udpcastListenAddr"], "232.43.211.234")
            self.assertEqual(doc["initCmd"], "listen req\nostr\ntopic req\n")
            self.assertEqual(doc["coreBitMask"], "0f")
            defaults, rest = rest.split("\nmandatory console specific configs are:\n", 1)
            self.assertEqual(json.loads(defaults)["rx"]["udpcastListenPort"], 4321)
            mandatory, language = rest.split("\nCONSOLE LANGUAGE:\n", 1)
            self.assertEqual(json.loads(mandatory)["__secWaitAfterInputDone"],
                             "wait period after the input for console is closed, so the output are all printed out")
            self.assertTrue(language.startswith("topic <topic>, set current topic\n"), language)
            self.assertTrue(language.endswith("    example: stoplisten john\n"), language)
            self.assertNotIn("sendstratt", language)

    def test_set_up_errors_end_with_status_one_and_the_reason(self):
        deep = os.path.join(self.dir, "deep.json")
        with open(deep, "w") as f:
            f.write("[" * 50000 + "]" * 50000)
        bad = os.path.join(self.dir, "bad.json")
        with open(bad, "w") as f:
            f.write('{"transports": {')
        absent = os.path.join(self.dir, "absent.json")
        cases = [
            (absent, "cannot open file: " + absent + " at "),
            (bad, bad + "(1): "),
            (deep, deep + "(1): objects and arrays nested deeper than 64 levels"),
            (self.config("nosize.json", maxMessageSize=None), "maxMessageSize"),
            (self.config("nomask.json", coreBitMask=None),
             "invalid param and no default user Config set (coreBitMask)"),
            (self.config("nodests.json", transports={"a": {"tx": True, "udpcastDests": "1.2.3.4"}}),
             "incorrect address 1.2.3.4 at "),
        ]
        for path, text in cases:
            r = subprocess.run([BIN, path], capture_output=True, text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 1, (path, r.stderr))
            self.assertIn(text, r.stderr, path)
            self.assertNotIn("terminate", r.stderr, path)

    def test_values_no_run_can_take_are_refused_naming_the_key(self):
        member = {"topicRegex": "req.*", "loopback": True}
        for path, text in refused_console_values(self.dir, member):
            r = subprocess.run([BIN, path], capture_output=True, text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 1, (path, r.stderr))
            self.assertRegex(r.stderr, "^" + text + "\n$", path)

    def test_a_topic_longer_than_a_topic_holds_is_refused_never_cut(self):
        capture = net.Capture()
        self.addCleanup(capture.close)
        longer = "req" + "x" * 62
        c = self.console(self.config(initCmd="topic req\n"))
        c.send("topic " + longer, "listen " + longer, "stoplisten " + longer, "sendstr 1001 still req")
        c.close_input()
        records, end = [], time.monotonic() + WAIT
        while not records and time.monotonic() < end:
            for d in capture.take(1, timeout=1.0):
                records.extend(net.parse_records(d))
        self.assertEqual(records, [("req", 1001, b"still req\0")])
        self.assertEqual(c.finish(), 0)
        refused = ": 65 characters, a topic has at most 64"
        # the console's own error lines start with a blank, the logger's with the time
        self.assertEqual([l for l in c.errors().splitlines() if l.startswith(" ")],
                         [" %s %s%s" % (command, longer, refused) for command in ("topic", "listen", "stoplisten")])

    def test_core_bit_mask_beyond_the_free_reader_slots_keeps_its_lowest_cpus(self):
        # The cores of the mask this process may use, one pool thread each, and at most the 4 free reader slots.
        kept = 0xff & sum(1 << c for c in os.sched_getaffinity(0) if c < 64)
        c = self.console(self.config(coreBitMask="ff", initCmd="listen req\nostr\ntopic req\n"))
        self.until_printed(c, "1001 many", lambda: c.send("sendstr 1001 many"))
        c.close_input()
        self.assertEqual(c.finish(), 0, c.errors())
        self.assertEqual(" NOTICE:    coreBitMask ff: " in c.errors(), kept != 0xff, c.errors())
        lowest = kept
        while bin(lowest).count("1") > 4:
            lowest &= ~(1 << (lowest.bit_length() - 1))  # the lowest 4 of them
        capped = (" WARNING:   coreBitMask ff asks for %d cpus, but the Context reads with 4 threads at most: "
                  "the pool runs on cpus 0x%x " % (bin(kept).count("1"), lowest))
        self.assertEqual(capped in c.errors(), bin(kept).count("1") > 4, c.errors())

    def test_core_bit_masks_under_a_narrower_process_mask(self):
        # Started on one core alone: 0 is that core; a mask naming it and another runs on it and says so; a mask
        # naming only cores this process may not use is refused by name.
        core = net.narrow_core()
        other = net.other_core(core)
        masks = [("0", None)]
        if other is not None:
            both = "%x" % (1 << core | 1 << other)
            masks.append((both, " NOTICE:    coreBitMask %s: this process may use core %d; the pool runs on cpus 0x%x "
                          % (both, core, 1 << core)))
        for mask, notice in masks:
            c = self.console(self.config("narrow%s.json" % mask, coreBitMask=mask,
                                         initCmd="listen req\nostr\ntopic req\n"), cores=[core])
            self.until_printed(c, "1001 narrow", lambda: c.send("sendstr 1001 narrow"))
            threads = net.thread_cpus(c.proc.pid, ["korvup0"])
            c.close_input()
            self.assertEqual(c.finish(), 0, c.errors())
            self.assertEqual(sorted(n for n in threads if n.startswith("korvup")), ["korvup0"], (mask, threads))
            self.assertEqual(threads["korvup0"], [str(core)], mask)
            if notice is None:
                self.assertNotIn(" NOTICE:    coreBitMask", c.errors(), mask)
            else:
                self.assertIn(notice, c.errors(), mask)
            self.assertNotIn(" CRITICAL:  ", c.errors(), mask)
        if other is None:
            return
        only = "%x" % (1 << other)
        r = subprocess.run(net.on_cores([core], [BIN, self.config("other.json", coreBitMask=only)]),
                           capture_output=True, text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
        self.assertEqual((r.returncode, r.stderr), (1, "coreBitMask %s: this process may use core %d\n" % (only, core)))

    def test_a_forged_attachment_record_is_printed_as_bytes_and_never_followed(self):
        inj = self.injector()
        c = self.console(self.config(initCmd="listen req\n", allowRecvMemoryAttachment="1002"))
        self.until_printed(c, hex_line(1001, b"ready" + bytes(27)),
                           lambda: inj.send(net.record("req", 1001, b"ready")))
        # The release function points into the console's own code, the attachment into its memory: a console
        # that followed either would run or print what a peer chose.
        forged = net.attachment_record(net.mapping_address(c.proc.pid, "r-x"), net.mapping_address(c.proc.pid), 16) + b"hi\0"
        inj.send(net.record("req", 1002, forged) + net.record("req", 1001, b"after"))
        after = hex_line(1001, b"after" + bytes(27))
        self.assertTrue(c.read_until(lambda ls: after in ls), c.lines[-3:])
        self.assertEqual(c.lines[-2:], [hex_line(1002, forged + bytes(32 - len(forged))), after])
        c.close_input()
        self.assertEqual(c.finish(), 0, c.errors())

    def test_string_output_escapes_what_could_steer_the_terminal(self):
        inj = self.injector()
        c = self.console(self.config(initCmd="listen req\nostr\n"))
        self.until_printed(c, "1001 ready", lambda: inj.send(net.record("req", 1001, b"ready\0")))
        inj.send(net.record("req", 1001, b"\x1b]0;owned\x07\x1b[2J\rgr\xc3\xbc\xc3\x9f\0"))
        self.assertTrue(c.read_until(lambda ls: ls and ls[-1].startswith("1001 \\x1b")), c.lines[-3:])
        self.assertEqual(c.lines[-1], "1001 \\x1b]0;owned\\x07\\x1b[2J\\x0dgr\u00fc\u00df")
        c.close_input()
        self.assertEqual(c.finish(), 0, c.errors())

    def test_sends_typed_lines_as_udpcast_records(self):
        capture = net.Capture()
        self.addCleanup(capture.close)
        c = self.console(self.config(initCmd="topic req\n"))
        c.send("sendstr 1001 hello world", "sendhex 1002 01 00 0f ef", "sendstratt 1003 hi", "attached line",
               "sendhexatt 1004 0a 0b", "aa bb", "topic nowhere", "foo", "sendhex 1001 zz", "sendstr 1005 still req")
        c.close_input()
        records, end = [], time.monotonic() + WAIT
        while len(records) < 5 and time.monotonic() < end:
            for d in capture.take(1, timeout=1.0):
                records.extend(net.parse_records(d))
        self.assertEqual(records, [("req", 1001, b"hello world\0"),
                                   ("req", 1002, bytes([0x01, 0x00, 0x0f, 0xef])),
                                   ("req", 1003, zero_record(13) + b"hi\0"),
                                   ("req", 1004, zero_record(2) + bytes([0x0a, 0x0b])),
                                   ("req", 1005, b"still req\0")])
        self.assertEqual(c.finish(), 0)
        self.assertEqual(c.lines, [], "nothing subscribed, nothing printed")
        errors = c.errors()
        for text in (" cannot find transport for nowhere\n", " unknown command foo\n", " sendhex syntax error\n"):
            self.assertIn(text, errors)

    def test_prints_what_the_subscriptions_let_through(self):
        inj = self.injector()
        c = self.console(self.config(initCmd="listen req\nlisten pre*\nostr\n", allowRecvMemoryAttachment="1002"))
        self.until_printed(c, "1001 probe", lambda: inj.send(net.record("req", 1001, b"probe\0")))
        inj.send(b"".join([net.record("other", 1001, b"other topic\0"),
                           net.record("req", 1000, b"library tag\0"),
                           net.record("prefix1", 1001, b"by prefix\0"),
                           net.record("pr", 1001, b"shorter than the prefix\0"),
                           net.record("requests", 1001, b"longer than the topic\0"),
                           net.record("req", 1001, b"hello\0"),
                           net.record("req", 1002, b"A" * 8 + b"B" * 8 + b"C" * 8 + b"hi\0"),
                           net.record("req", 1001, b"end\0")]))
        self.assertTrue(c.read_until(lambda ls: "1001 end" in ls), c.lines)
        last_probe = len(c.lines) - 1 - c.lines[::-1].index("1001 probe")
        # an attachment tag over udpcast prints as any other tag: the record's bytes are never followed
        self.assertEqual(c.lines[last_probe + 1:], ["1001 by prefix", "1001 hello",
                                                    "1002 AAAAAAAABBBBBBBBCCCCCCCChi", "1001 end"])

        # stoplisten: a datagram that is after "listen mark" is after "stoplisten req" too
        c.send("stoplisten req", "listen mark")
        n = [0]

        def probe():
            n[0] += 1
            inj.send(net.record("req", 1001, b"gone%d\0" % n[0]) + net.record("mark", 1001, b"m%d\0" % n[0]))

        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            probe()
            if c.read_until(lambda ls: "1001 m%d" % n[0] in ls, timeout=0.25):
                break
        self.assertIn("1001 m%d" % n[0], c.lines)
        self.assertNotIn("1001 gone%d" % n[0], c.lines)
        inj.send(net.record("req", 1001, b"gone\0") + net.record("prefix2", 1001, b"still\0") +
                 net.record("mark", 1001, b"final\0"))
        self.assertTrue(c.read_until(lambda ls: "1001 final" in ls), c.lines)
        self.assertEqual(c.lines[-2:], ["1001 still", "1001 final"])

        # hex: the whole message area, 32 bytes here
        c.send("ohex")
        self.until_printed(c, hex_line(1001, b"hexprobe" + bytes(24)),
                           lambda: inj.send(net.record("mark", 1001, b"hexprobe" + bytes(24))))
        inj.send(net.record("mark", 1001, bytes(range(0xe0, 0x100))) + net.record("mark", 1001, b"\xab\xcd"))
        self.assertTrue(c.read_until(lambda ls: ls and ls[-1].startswith("1001 ab cd")), c.lines[-3:])
        self.assertEqual(c.lines[-2], hex_line(1001, range(0xe0, 0x100)))
        self.assertEqual(len(c.lines[-1].split()), 1 + 32, "a short message still shows the whole area")

        c.send("ostr")
        self.until_printed(c, "1001 back", lambda: inj.send(net.record("mark", 1001, b"back\0")))
        c.close_input()
        self.assertEqual(c.finish(), 0)
        self.assertNotIn(" WARNING:   ", c.errors())

    def test_a_small_ring_on_the_pool_prints_every_message_and_ends_at_the_end_of_input(self):
        # The receive engine shares its pool thread with the console client, a reader of the same ring: a
        # datagram of more records than the ring holds must not make the engine wait for that reader.
        # one pool thread, then two where this test may use two cpus
        masks = [net.core_mask(0)] + ([net.core_mask(0, 1)] if len(os.sched_getaffinity(0)) >= 2 else [])
        for mask in masks:
            inj = self.injector()
            c = self.console(self.config("ring%s.json" % mask, inBufferSizePower2="4", coreBitMask=mask,
                                         initCmd="listen req\nostr\n"))
            self.until_printed(c, "1001 probe", lambda: inj.send(net.record("req", 1001, b"probe\0")))
            expected = ["1001 m%d" % i for i in range(200)]
            for d in range(5):
                inj.send(b"".join(net.record("req", 1001, b"m%d\0" % i) for i in range(40 * d, 40 * d + 40)))
            self.assertTrue(c.read_until(lambda ls: expected[-1] in ls), "mask %s: %r" % (mask, c.lines[-3:]))
            got = [line for line in c.lines if line.startswith("1001 m")]
            self.assertEqual(got, expected, "mask %s" % mask)
            c.close_input()
            self.assertEqual(c.finish(), 0, c.errors())

    def test_two_consoles_talk(self):
        sender = self.console(self.config("a.json", initCmd="topic req\n"))
        receiver = self.console(self.config("b.json", coreBitMask=net.core_mask(1), initCmd="listen req\nostr\n",
                                            transports={"only rx": {"rx": True}}))
        self.until_printed(receiver, "1001 hello world", lambda: sender.send("sendstr 1001 hello world"))
        receiver.send("ohex")
        body = bytes(range(1, 33))
        self.until_printed(receiver, hex_line(1002, body),
                           lambda: sender.send("sendhex 1002 " + " ".join("%x" % b for b in body)))
        sender.close_input()
        receiver.close_input()
        self.assertEqual(sender.finish(), 0, sender.errors())
        self.assertEqual(receiver.finish(), 0, receiver.errors())
        self.assertEqual(sender.lines, [], "the sender listens to nothing")

    def test_end_of_input_ends_the_run_after_the_wait(self):
        c = self.console(self.config(initCmd="listen req\nostr\ntopic req\n", secWaitAfterInputDone=3))
        self.until_printed(c, "1001 ready", lambda: c.send("sendstr 1001 ready"))
        c.send("sendstr 1001 last words")
        start = time.monotonic()
        c.close_input()
        self.assertEqual(c.finish(), 0, c.errors())
        self.assertGreaterEqual(time.monotonic() - start, 3.0)
        self.assertIn("1001 last words", c.lines, "printed while the console waited")

        # no initCmd, empty input, no secWaitAfterInputDone: one second
        c = self.console(self.config("empty.json"))
        start = time.monotonic()
        c.close_input()
        self.assertEqual(c.finish(), 0, c.errors())
        self.assertGreaterEqual(time.monotonic() - start, 1.0)
        self.assertEqual(c.lines, [])

    def test_a_stop_signal_stops_the_context_but_input_is_still_read(self):
        c = self.console(self.config(initCmd="listen req\nostr\ntopic req\n"))
        self.until_printed(c, "1001 up", lambda: c.send("sendstr 1001 up"))
        c.proc.send_signal(signal.SIGINT)
        c.send("sendstr 1001 after the signal", "foo")
        end = time.monotonic() + WAIT
        while " unknown command foo" not in c.errors() and time.monotonic() < end:
            time.sleep(0.05)
        self.assertIn(" unknown command foo", c.errors())
        self.assertIsNone(c.proc.poll(), "the run waits for the end of input")
        c.close_input()
        self.assertEqual(c.finish(), 0, c.errors())

    def test_core_bit_mask_zero_uses_at_most_the_free_reader_slots(self):
        cpus = len([c for c in os.sched_getaffinity(0) if c < 64])  # every core this process may use
        c = self.console(self.config(coreBitMask="0", initCmd="listen req\nostr\ntopic req\n"))
        self.until_printed(c, "1001 zero", lambda: c.send("sendstr 1001 zero"))
        expected = min(cpus, 4)
        end, names = time.monotonic() + WAIT, []
        while time.monotonic() < end:
            names = []
            for tid in os.listdir("/proc/%d/task" % c.proc.pid):
                try:
                    with open("/proc/%d/task/%s/comm" % (c.proc.pid, tid)) as f:
                        names.append(f.read().strip())
                except OSError:
                    pass
            if sum(1 for n in names if n.startswith("korvup")) >= expected:
                break
            time.sleep(0.05)
        self.assertEqual(sorted(n for n in names if n.startswith("korvup")),
                         ["korvup%d" % i for i in range(expected)])
        c.close_input()
        self.assertEqual(c.finish(), 0)
        warned = " WARNING:   coreBitMask 0 asks for all %d cpus" % cpus in c.errors()
        self.assertEqual(warned, cpus > 4, c.errors())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    BIN = args.bin
    net.run_cases([sys.argv[0]] + rest)
