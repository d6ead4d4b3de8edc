"""End-to-end checks of msgconsole3, the console over netmap: the example file of its usage text, run as it stands
on the software switch inside the process, hears what it sends. No frame leaves the process."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import korvu_net as net
import test_msgconsole2
from test_msgconsole2 import Console, hex_line

BIN = None
WAIT = 30.0
USAGE_START = ("Warning: korvu-netmap uses netmap functions and it is imperative that netmap driver is installed on "
               "your hosts for this to work.\n"
               "Warning: one netmap device only works with one process on its host.\n"
               "It can run as a console that send and receive messages using korvu-netmap lib. ctrl-d terminate.\n"
               "expect one argument of the config file name. Here is the example format of the config file:\n")
DEFAULTS_START = "None-console specific configurable and their default values:"


def usage():
    return subprocess.run([BIN], capture_output=True, text=True, timeout=WAIT)


def shipped_example():
    """The example file as the usage text shows it, indentation taken off."""
    text = usage().stdout[len(USAGE_START):].split(DEFAULTS_START, 1)[0]
    return "\n".join(l[4:] for l in text.splitlines()) + "\n"


class Msgconsole3(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="msgconsole3-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def console(self, path, env=None):
        c = Console([BIN, path], env=env)
        self.addCleanup(c.end)
        return c

    until_printed = test_msgconsole2.Msgconsole2.until_printed

    def test_usage_without_one_argument(self):
        for args in ([], ["--help"], ["-h"], ["a.json", "b.json"]):
            r = subprocess.run([BIN] + args, capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(r.returncode, 1, args)
            self.assertTrue(r.stdout.startswith(USAGE_START), r.stdout[:400])
            example, rest = r.stdout[len(USAGE_START):].split(DEFAULTS_START + "\n", 1)
            self.assertTrue(all(l.startswith("    ") for l in example.splitlines()), example)
            doc = json.loads(example)
            self.assertEqual(doc["transports"], {"sender": {"netmapPort": "vale1:a", "tx": True},
                                                 "receiver": {"netmapPort": "vale1:b", "rx": True}})
            self.assertEqual({k: v for k, v in doc.items() if k != "transports"},
                             {"maxMessageSize": 1024, "ttl": 1, "inBufferSizePower2": 16, "outBufferSizePower2": 16,
                              "coreBitMask": "0f"})
            defaults, rest = rest.split("\nmandatory console specific configs are:\n", 1)
            d = json.loads(defaults)
            self.assertEqual(d["netmapPort"], "netmapPort UNSPECIFIED")
            self.assertEqual(d["tx"]["korvuName"], "netmap-tx")
            self.assertEqual(d["rx"]["korvuName"], "netmap-rx")
            self.assertIn("\nCONSOLE LANGUAGE:\n", rest)

    def test_values_no_run_can_take_are_refused_naming_the_key(self):
        for path, text in test_msgconsole2.refused_console_values(self.dir, {"netmapPort": "vale1:a"}):
            r = subprocess.run([BIN, path], capture_output=True, text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 1, (path, r.stderr))
            self.assertRegex(r.stderr, "^" + text + "\n$", path)

    def test_the_shipped_example_hears_itself_on_the_switch(self):
        text = shipped_example()
        doc = json.loads(text)
        if int(doc["coreBitMask"], 16) & sum(1 << c for c in os.sched_getaffinity(0) if c < 64) == 0:
            # None of its cpus is one this test may use (how it is refused then is the next case's): its pool
            # goes on one that is.
            doc["coreBitMask"] = net.core_mask()
            text = json.dumps(doc, indent=4) + "\n"
        path = os.path.join(self.dir, "example.json")
        with open(path, "w") as f:
            f.write(text)
        # The switch's ports as they come, and with a virtio-net header of 10 and 12 bytes before every frame.
        for vnet in (None, "10", "12"):
            env = dict(os.environ, **({"KORVU_NMPORT_VNET_HDR_LEN": vnet} if vnet else {}))
            c = self.console(path, env=env)
            c.send("listen talk", "ostr", "topic talk")
            self.until_printed(c, "1001 hello world", lambda: c.send("sendstr 1001 hello world"))
            c.send("ohex")
            body = bytes(range(1, 33))
            self.until_printed(c, hex_line(1002, body) + " 00" * (1024 - len(body)),
                               lambda: c.send("sendhex 1002 " + " ".join("%x" % b for b in body)))
            c.send("listen other*", "topic other.one", "ostr")
            self.until_printed(c, "1003 a prefix", lambda: c.send("sendstr 1003 a prefix"))
            # A subscription changes at the receive engine's next pass: a frame that comes in the pass during
            # which it was asked for still meets the old one. Once a marker sent after an earlier marker was
            # printed, a pass that began after the request has run.
            c.send("stoplisten talk", "topic other.two")
            self.until_printed(c, "1005 first", lambda: c.send("sendstr 1005 first"))
            self.until_printed(c, "1005 second", lambda: c.send("sendstr 1005 second"))
            c.send("topic talk", "sendstr 1004 unheard", "topic other.two")
            self.until_printed(c, "1005 after it", lambda: c.send("sendstr 1005 after it"))
            c.close_input()
            self.assertEqual(c.finish(), 0, c.errors())
            self.assertNotIn("1004 unheard", c.lines, vnet)
            self.assertNotIn(" CRITICAL:  ", c.errors(), vnet)

    def test_the_shipped_example_on_one_core_runs_there_or_is_refused_by_name(self):
        # Its coreBitMask 0f, started on one core alone as taskset -c starts it: the pool runs on that core, and
        # says so, when it is one of 0 to 3; otherwise none of the mask's cores may be used and it is refused.
        core = net.narrow_core()
        path = os.path.join(self.dir, "example.json")
        with open(path, "w") as f:
            f.write(shipped_example())
        if core > 3:
            r = subprocess.run(net.on_cores([core], [BIN, path]), capture_output=True, text=True, timeout=WAIT,
                               stdin=subprocess.DEVNULL)
            self.assertEqual((r.returncode, r.stderr), (1, "coreBitMask 0f: this process may use core %d\n" % core))
            return
        c = Console(net.on_cores([core], [BIN, path]))
        self.addCleanup(c.end)
        c.send("listen talk", "ostr", "topic talk")
        self.until_printed(c, "1001 one core", lambda: c.send("sendstr 1001 one core"))
        c.close_input()
        self.assertEqual(c.finish(), 0, c.errors())
        self.assertIn(" NOTICE:    coreBitMask 0f: this process may use core %d; the pool runs on cpus 0x%x "
                      % (core, 1 << core), c.errors())
        self.assertNotIn(" CRITICAL:  ", c.errors())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args, rest = parser.parse_known_args()
    BIN = args.bin
    net.run_cases([sys.argv[0]] + rest)
