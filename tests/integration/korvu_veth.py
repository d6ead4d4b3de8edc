"""Two test hosts joined by a veth pair, for the programs whose ports write Ethernet frames themselves.

The test's own network namespace (scripts/in-netns) is host A, with "kva" at 198.18.0.1; a second namespace is
host B, with "kvb" at 198.18.0.2. The MAC addresses are fixed, the neighbours static and IPv6 off on both ends,
so that nothing but what a test sends ever crosses the pair: a port that counts or drops frames by number sees
only the test's frames. Every address a frame may carry is one of these two hosts'.
"""

import ctypes
import fcntl
import os
import socket
import struct
import subprocess
import time

import korvu_net as net

A_IF, B_IF = "kva", "kvb"
A_IP, B_IP = "198.18.0.1", "198.18.0.2"
A_MAC, B_MAC = "02:00:00:12:00:01", "02:00:00:12:00:02"  # locally administered, unicast
UDP_PORT = 1234  # the frames' source and destination port when a test leaves them as they are

ETH_P_IP = 0x0800
ETH_P_ALL = 0x0003


def _ipv6_off(ifname):
    with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % ifname, "w") as f:
        f.write("1")


class VethHosts:
    """Host A here, host B in a namespace of its own, one veth pair of `queues` queues each way between them."""

    def __init__(self, queues=1):
        net.require_private_netns()
        self.name = "kvn%d" % os.getpid()
        self.queues = queues
        net.sh("ip", "netns", "add", self.name)
        try:
            q = ["numtxqueues", str(queues), "numrxqueues", str(queues)]
            net.sh("ip", "link", "add", A_IF, *q, "address", A_MAC, "type", "veth",
                   "peer", "name", B_IF, *q, "address", B_MAC, "netns", self.name)
            _ipv6_off(A_IF)
            self.run_in_b(["sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/%s/disable_ipv6" % B_IF])
            net.sh("ip", "addr", "add", A_IP + "/24", "dev", A_IF)
            net.sh("ip", "neigh", "replace", B_IP, "lladdr", B_MAC, "dev", A_IF, "nud", "permanent")
            net.sh("ip", "link", "set", A_IF, "up")
            for cmd in (["ip", "link", "set", "lo", "up"],
                        ["ip", "addr", "add", B_IP + "/24", "dev", B_IF],
                        ["ip", "neigh", "replace", A_IP, "lladdr", A_MAC, "dev", B_IF, "nud", "permanent"],
                        ["ip", "link", "set", B_IF, "up"]):
                self.run_in_b(cmd)
        except BaseException:
            self.close()
            raise

    def in_b(self, make):
        """make() run with this thread in host B's namespace, then back here: what it opens (a socket) stays
        on host B."""
        libc = ctypes.CDLL(None, use_errno=True)
        CLONE_NEWNET = 0x40000000
        home = os.open("/proc/self/ns/net", os.O_RDONLY)
        there = os.open("/var/run/netns/" + self.name, os.O_RDONLY)
        try:
            if libc.setns(there, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "cannot enter " + self.name)
            try:
                return make()
            finally:
                if libc.setns(home, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "cannot come back from " + self.name)
        finally:
            os.close(home)
            os.close(there)

    def run_in_b(self, args):
        net.sh(*self.command(args))

    def command(self, args):
        """The command line that runs `args` on host B."""
        return ["ip", "netns", "exec", self.name] + list(args)

    def close(self):
        # The pair first, at once: a namespace goes away in the background, and its end of the pair with it,
        # which would leave kva behind for a moment, in the next test's way.
        subprocess.run(["ip", "link", "del", A_IF], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", self.name], stderr=subprocess.DEVNULL)


def frame_options(src_ip, dst_ip, dst_mac):
    """A send engine's frame addresses, as options of the throughput tool."""
    return ["--srcIp", src_ip, "--dstIp", dst_ip, "--dstEthAddr", dst_mac]


# From A to B and from B to A.
A_TO_B = frame_options(A_IP, B_IP, B_MAC)
B_TO_A = frame_options(B_IP, A_IP, A_MAC)


def rx_checksum_off(ifname):
    """Makes the kernel check the UDP checksum of every datagram arriving on `ifname`: a veth otherwise marks
    what its peer sent as already checked, whatever its checksum field says."""
    ETHTOOL_SRXCSUM, SIOCETHTOOL = 0x15, 0x8946
    value = ctypes.create_string_buffer(struct.pack("=II", ETHTOOL_SRXCSUM, 0))
    ifreq = struct.pack("16sP", ifname.encode(), ctypes.addressof(value)) + bytes(16)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s.fileno(), SIOCETHTOOL, ifreq)


def snmp_counter(group, name):
    """A counter of /proc/net/snmp in this namespace, such as ("Ip", "InHdrErrors") or ("Udp", "InCsumErrors")."""
    with open("/proc/net/snmp") as f:
        lines = [l.split() for l in f if l.startswith(group + ":")]
    names, values = lines[0], lines[1]
    return int(values[names.index(name)])


def ones_complement_sum(data):
    """The 16-bit one's-complement sum of big-endian words, an odd last byte as a word's high byte."""
    if len(data) % 2:
        data = data + b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def checksum_ok(data):
    """Whether a header or pseudo-header block whose checksum field is filled sums to all ones."""
    return ones_complement_sum(data) == 0xFFFF


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


class Frame:
    """An Ethernet/IPv4/UDP frame taken apart field by field (no virtio-net header: as a packet socket shows it)."""

    def __init__(self, raw):
        self.raw = raw
        self.dst_mac, self.src_mac, self.ethertype = raw[0:6], raw[6:12], struct.unpack("!H", raw[12:14])[0]
        ip = raw[14:34]
        (self.version_ihl, self.tos, self.total_length, self.ident, self.flags_fragment, self.ttl, self.protocol,
         self.ip_checksum) = struct.unpack("!BBHHHBBH", ip[:12])
        self.src_ip, self.dst_ip = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
        self.ip_header = ip
        udp = raw[34:42]
        self.src_port, self.dst_port, self.udp_length, self.udp_checksum = struct.unpack("!HHHH", udp)
        self.payload = raw[42:14 + self.total_length]

    def ip_checksum_ok(self):
        return checksum_ok(self.ip_header)

    def udp_checksum_ok(self):
        udp = self.raw[34:34 + self.udp_length]
        pseudo = self.ip_header[12:20] + struct.pack("!BBH", 0, 17, self.udp_length)
        return checksum_ok(pseudo + udp)


class FrameCapture:
    """Every frame arriving on an interface of the namespace it is made in, as a packet socket takes it; the
    IPv4 ones are taken apart."""

    def __init__(self, ifname):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind((ifname, 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.settimeout(0.2)

    def take(self, count, keep, timeout=20.0, everything=None):
        """Up to `count` incoming IPv4 frames for which keep(Frame) holds, within `timeout` seconds;
        `everything`, a list, gets every incoming frame, IPv4 or not (a Frame, or None)."""
        got, end = [], time.monotonic() + timeout
        while len(got) < count and time.monotonic() < end:
            try:
                raw, addr = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            if addr[2] == socket.PACKET_OUTGOING:
                continue
            ipv4 = len(raw) >= 42 and struct.unpack("!H", raw[12:14])[0] == ETH_P_IP
            f = Frame(raw) if ipv4 else None
            if everything is not None:
                everything.append(f)
            if f is not None and keep(f):
                got.append(f)
        return got

    def drops(self):
        """Frames the kernel dropped at this socket so far (and resets the count)."""
        SOL_PACKET, PACKET_STATISTICS = 263, 6
        packets, drops = struct.unpack("II", self.sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
        return drops

    def close(self):
        self.sock.close()


def udp_socket(bind_ip, port=UDP_PORT, dont_fragment=True):
    """A kernel UDP socket bound to (bind_ip, port); `dont_fragment` sets DF on what it sends, as the netmap
    receive engine asks of a frame it takes."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    IP_MTU_DISCOVER, IP_PMTUDISC_DONT, IP_PMTUDISC_DO = 10, 0, 2
    s.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO if dont_fragment else IP_PMTUDISC_DONT)
    s.bind((bind_ip, port))
    return s
