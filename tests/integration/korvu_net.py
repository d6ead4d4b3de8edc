"""Test hosts and wire tools for korvu's integration tests, on the machine's own loopback only.

Every test runs inside a private network namespace (scripts/in-netns); this module sets up multicast on its
loopback, can add a second "host" joined by a veth pair (addresses in 198.18.0.0/15), and speaks the udpcast
record format to inject and capture datagrams.
"""

import argparse
import ctypes
import os
import select
import selectors
import signal
import socket
import struct
import subprocess
import time
import unittest

# How long a test waits for an event that a quiet machine gives within a second or two, such as a sender's first
# datagrams: a busy one (a load of 26 on 8 cores) took more than 10 s. The wait ends as soon as the event comes.
EVENT_WAIT = 60.0

GROUP = "232.43.211.234"
PORT = 4321


def sh(*args):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def require_private_netns():
    """Refuses to run on the machine's own network: only loopback may be visible."""
    links = subprocess.run(["ip", "-o", "link"], check=True, capture_output=True, text=True).stdout
    names = [line.split(":")[1].strip().split("@")[0] for line in links.splitlines()]
    if any(n != "lo" and not n.startswith("kv") for n in names):
        raise SystemExit("not in a private network namespace (run through scripts/in-netns): " + " ".join(names))


def loopback_multicast():
    """Multicast on lo: the default udpcast group and ifaceAddr 127.0.0.1 then just work."""
    require_private_netns()
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "link", "set", "lo", "multicast", "on")
    subprocess.run(["ip", "route", "replace", "224.0.0.0/4", "dev", "lo"], check=True)


class SecondHost:
    """A second network namespace joined to this one by a veth pair: 198.18.0.1 here, 198.18.0.2 there."""

    def __init__(self):
        require_private_netns()
        self.name = "kvh%d" % os.getpid()
        sh("ip", "netns", "add", self.name)
        try:
            sh("ip", "link", "add", "kva", "type", "veth", "peer", "name", "kvb", "netns", self.name)
            sh("ip", "addr", "add", "198.18.0.1/24", "dev", "kva")
            sh("ip", "link", "set", "kva", "up", "multicast", "on")
            sh("ip", "route", "replace", "224.0.0.0/4", "dev", "kva")
            for cmd in (["ip", "link", "set", "lo", "up"],
                        ["ip", "addr", "add", "198.18.0.2/24", "dev", "kvb"],
                        ["ip", "link", "set", "kvb", "up", "multicast", "on"],
                        ["ip", "route", "replace", "224.0.0.0/4", "dev", "kvb"]):
                sh("ip", "netns", "exec", self.name, *cmd)
        except BaseException:
            self.close()
            raise

    def command(self, args):
        return ["ip", "netns", "exec", self.name] + list(args)

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], stderr=subprocess.DEVNULL)


def record(topic, tag, payload):
    """One udpcast record: topic length, topic, message length (8 + payload), four zero bytes, tag, payload."""
    t = topic.encode()
    return bytes([len(t)]) + t + struct.pack("<HHHH", 8 + len(payload), 0, 0, tag) + payload


def netperf_message(seq, msg_size=8):
    """The throughput tool's message body: msgSize, seq, filler."""
    return struct.pack("<II", msg_size, seq) + bytes(msg_size - 8)


def parse_records(datagram):
    """The records of a datagram as (topic, tag, payload); raises ValueError on a malformed one."""
    out, i = [], 0
    while i < len(datagram):
        n = datagram[i]
        topic = datagram[i + 1:i + 1 + n].decode()
        length, z0, z1, tag = struct.unpack_from("<HHHH", datagram, i + 1 + n)
        if length < 8 or z0 or z1 or i + 1 + n + length > len(datagram):
            raise ValueError("malformed record at %d" % i)
        out.append((topic, tag, datagram[i + 1 + n + 8:i + 1 + n + length]))
        i += 1 + n + length
    return out


def descriptors(pid):
    """How many descriptors process `pid` holds open."""
    return len(os.listdir("/proc/%d/fd" % pid))


def gave_way(lines):
    """The lines of a receive engine at its session cap whose quiet sessions gave way to new senders."""
    return [l for l in lines if "that delivered nothing gave way to" in l]


class SenderCrowd:
    """`count` fake senders on 127.0.0.1, each with a TCP listener of its own, advertised from one UDP socket as
    advert(port) to `group` (an address and port): every connection a receiver makes is accepted, sent `greeting`
    and then nothing; what it sends is read and dropped, and it is closed when the receiver closes it. Sessions that
    start and never deliver. Each period advertises `step` more of them than the last, so that on a busy machine the
    crowd accepts and greets the connections of one period before the next come (a receiver gives up the oldest of
    more than 64 sessions still starting: all at once, they could keep it below its cap for good)."""

    def __init__(self, count, advert, group, greeting=b"", period=0.5, step=32):
        self.group, self.greeting, self.period, self.step = group, greeting, period, step
        self.shown = 0
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        self.udp.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        self.selector = selectors.DefaultSelector()
        self.listeners, self.conns, self.accepted, self.most_held = [], set(), 0, 0
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen(8)
            s.setblocking(False)
            self.listeners.append(s)
            self.selector.register(s, selectors.EVENT_READ, True)
        self.adverts = [advert(s.getsockname()[1]) for s in self.listeners]
        self.next_advert = 0.0

    def pump(self, timeout):
        """Advertises all of them once a period; serves what is ready within `timeout` seconds."""
        now = time.monotonic()
        if now >= self.next_advert:
            self.shown = min(len(self.adverts), self.shown + self.step)
            for a in self.adverts[:self.shown]:
                self.udp.sendto(a, self.group)
            self.next_advert = now + self.period
        for key, _ in self.selector.select(timeout):
            if key.data:
                self._accept(key.fileobj)
                continue
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.selector.unregister(key.fileobj)
                self.conns.discard(key.fileobj)
                key.fileobj.close()

    def serve(self, seconds, program, done=lambda: False):
        """Pumps for up to `seconds`, or until done(), reading what the Program `program` says meanwhile; returns
        the most descriptors that program held."""
        most, end = 0, time.monotonic() + seconds
        while time.monotonic() < end and not done():
            self.pump(0.05)
            program.wait_for(lambda ls: bool(ls), timeout=0.01)
            most = max(most, descriptors(program.proc.pid))
        return most

    def fill(self, program, test):
        """Serves until the receive engine of the Program `program` is at its session cap and their quiet sessions
        give way (60 s at most; on a busy machine the first rounds of adverts leave room below it, and a sender
        finding room shows nothing); the unittest case `test` asserts that and that many started. Returns the most
        descriptors the program held and the most sessions the crowd held at once (the receiver also gives up
        those slow to start)."""
        most = self.serve(60, program, done=lambda: bool(gave_way(program.lines)))
        said = [l for l in program.lines if "NOTICE" not in l] + program.lines[-20:]  # its warnings, its last lines
        test.assertTrue(gave_way(program.lines), "the fake senders never filled the receiver (%d sessions held; "
                        "advertised %d, accepted %d, holding %d; %d sessions started)\n" %
                        (self.most_held, self.shown, self.accepted, len(self.conns),
                         sum(1 for l in program.lines if "started" in l)) + "\n".join(said))
        test.assertGreater(self.most_held, 16, "the fake senders' sessions started\n" + "\n".join(program.lines[-40:]))
        return most, self.most_held

    def _accept(self, listener):
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        conn.setblocking(False)
        try:
            conn.send(self.greeting)
        except OSError:
            conn.close()
            return
        self.accepted += 1
        self.conns.add(conn)
        self.most_held = max(self.most_held, len(self.conns))
        self.selector.register(conn, selectors.EVENT_READ, False)

    def close(self):
        for s in list(self.conns) + self.listeners:
            s.close()
        self.conns, self.listeners = set(), []
        self.selector.close()
        self.udp.close()


class Injector:
    """Sends crafted datagrams to the udpcast group (or any address)."""

    def __init__(self, iface="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)

    def send(self, datagram, group=GROUP, port=PORT):
        self.sock.sendto(datagram, (group, port))

    def close(self):
        self.sock.close()


class Capture:
    """Receives the datagrams sent to a group and port, as a udpcast receiver would."""

    def __init__(self, group=GROUP, port=PORT, iface="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((group, port))
        mreq = socket.inet_aton(group) + socket.inet_aton(iface)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)

    def take(self, count, timeout=None):
        """Up to `count` datagrams, as soon as they come; `timeout` bounds the wait (EVENT_WAIT by default)."""
        got, end = [], time.monotonic() + (EVENT_WAIT if timeout is None else timeout)
        while len(got) < count and time.monotonic() < end:
            ready, _, _ = select.select([self.sock], [], [], max(0.0, end - time.monotonic()))
            if ready:
                got.append(self.sock.recv(70000))
        return got

    def close(self):
        self.sock.close()


def mapping_address(pid, perms="r"):
    """The start of the first mapping of a running program's executable whose permissions begin with `perms`:
    "r-x" is its code, what a forged release function would point at to make a careless receiver run it."""
    exe = os.path.realpath("/proc/%d/exe" % pid)
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 6 and fields[1].startswith(perms) and fields[5] == exe:
                return int(fields[0].split("-")[0], 16)
    raise ValueError("no %s mapping of %s in process %d" % (perms, exe, pid))


def attachment_record(release, address, length):
    """The 24-byte attachment record at the start of an attachment message: release function, address, length."""
    return struct.pack("<QQQ", release, address, length)


# What a datagram of up to 1500 bytes costs at most in a receiving socket's buffer (its truesize on loopback and
# veth, measured: 832 bytes for a small one, 2304 for a full one).
DATAGRAM_COST = 2304


def receive_buffer_bytes(requested):
    """The receive buffer a socket gets for SO_RCVBUF `requested`: the kernel caps it at rmem_max and doubles it."""
    with open("/proc/sys/net/core/rmem_max") as f:
        return 2 * min(requested, int(f.read()))


def core_mask(*ks):
    """A coreBitMask of cpus this test may use: the k-th of them for each k given (round them when there are
    fewer), the lowest when none is given. A literal "1" would name cpu 0, which a test under taskset may not have."""
    mine = sorted(c for c in os.sched_getaffinity(0) if c < 64)
    return "%x" % sum({1 << mine[k % len(mine)] for k in ks or (0,)})


def narrow_core():
    """One core this test may use, the highest: a program started on it alone (on_cores) has a narrower mask than
    the tools' default cpus ask for on any machine but one whose only core is 0."""
    return max(os.sched_getaffinity(0))


def other_core(core):
    """A core of the machine other than `core`, the lowest; None on a machine of one core."""
    return next((c for c in range(os.cpu_count() or 1) if c != core), None)


def on_cores(cores, args):
    """The command line that starts `args` allowed only `cores`, as taskset -c does."""
    return ["taskset", "-c", ",".join(str(c) for c in cores)] + list(args)


def thread_cpus(pid, names=None, timeout=5.0):
    """The allowed cpus (as /proc lists them, "3" or "0-3") of each thread of a process, by thread name, once
    every one of `names` has named itself."""
    end = time.monotonic() + timeout
    while True:
        out = {}
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                    name = f.read().strip()
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    out.setdefault(name, []).append(
                        [l.split()[1] for l in f if l.startswith("Cpus_allowed_list")][0])
            except OSError:
                pass  # a thread that ended meanwhile
        if all(n in out for n in names or ()) or time.monotonic() > end:
            return out
        time.sleep(0.05)


def die_with_parent():
    """In the child before exec: SIGKILL when the test process dies, so that no busy program outlives it."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Program:
    """A program run in the background with its output collected; stopped with a signal. It dies with the
    test, and what was read past the last whole line is kept for the next read or the stop."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=die_with_parent, env=env)
        self.lines, self.partial = [], ""

    def wait_for(self, predicate, timeout=20.0):
        """Reads stdout lines until predicate(lines) holds; returns the lines read by this call."""
        lines, end = [], time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while time.monotonic() < end and not predicate(lines):
            ready, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                break
            chunk = os.read(fd, 65536).decode()
            if not chunk:
                break
            *done, self.partial = (self.partial + chunk).split("\n")
            lines.extend(done)
        self.lines += lines
        return lines

    def stop(self, sig=signal.SIGINT, timeout=20.0):
        """Signals the program and waits for it; returns (exit code, rest of stdout, stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            return None, self.partial + out, err
        return self.proc.returncode, self.partial + out, err


def end_program(program, timeout=10.0):
    """Kills a Program that is still running and closes its pipes; for test clean-up on any path."""
    if program.proc.poll() is None:
        program.proc.kill()
    try:
        program.proc.communicate(timeout=timeout)
    except (subprocess.TimeoutExpired, ValueError, OSError):
        pass
    for pipe in (program.proc.stdout, program.proc.stderr):
        if pipe:
            pipe.close()


class ToolTestCase(unittest.TestCase):
    """Tests of one program, `tool` (set before the tests run): runs to completion, and programs in the background
    that are killed at the end of the test whatever happened, so that a failed test leaves nothing behind."""

    tool = None

    def run_tool(self, *args, timeout=20):
        return subprocess.run([self.tool] + list(args), capture_output=True, text=True, timeout=timeout)

    def program(self, args):
        p = Program(args)
        self.addCleanup(end_program, p)
        return p

    def stop_clean(self, p):
        """Stops a Program with SIGINT and checks that it ended well; returns all its stdout lines."""
        rc, out, err = p.stop()
        self.assertEqual(rc, 0, err)
        return p.lines + out.splitlines()


def run_cases(argv, applies=lambda case: True, defaultTest=None):
    """unittest.main, verbose, over the cases of __main__ that this run takes: those applies(case method) keeps
    (a case that cannot apply to the program under test), less those named by --release-only CASE in argv (the
    ASan+UBSan tree leaves out what only makes sense at release speed; its registration says why). A case left
    out is not run at all, so that no run counts it as skipped."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--release-only", action="append", default=[])
    args, rest = parser.parse_known_args(argv[1:])

    def keep(test):
        name = getattr(test, "_testMethodName", None)
        method = getattr(test, name, None) if name else None
        return method is None or (name not in args.release_only and applies(method))

    def kept(suite):
        if not isinstance(suite, unittest.TestSuite):
            return suite
        return unittest.TestSuite(kept(t) for t in suite if isinstance(t, unittest.TestSuite) or keep(t))

    class Program(unittest.TestProgram):
        def createTests(self, *args, **kwargs):
            super().createTests(*args, **kwargs)
            self.test = kept(self.test)

    Program(module="__main__", argv=[argv[0]] + rest, verbosity=2, defaultTest=defaultTest)
