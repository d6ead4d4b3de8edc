#!/usr/bin/env python3
"""A test-only advert relay for tcpcast, never shipped and never started by a program: it stands where a
multicast group would, so that the receive side's useTcpcastMcProxy path runs end to end.

It listens on one UDP address. A datagram that is one relay request (topic "__tcpcastad", tag 206, a
16-byte IPv4 socket address naming a unicast address and a port) registers that address. A datagram made
only of well-formed adverts (topic "__tcpcastad", tag 203, message length 167) is forwarded unchanged to
every registration. Anything else is ignored. It prints "relay PORT" once bound and "registered IP:PORT"
for each new registration.

    tcpcast_relay.py --listen 127.0.0.1:PORT
"""

import argparse
import ipaddress
import socket
import struct
import sys

TOPIC = b"__tcpcastad"


def records(datagram):
    """The (topic, tag, message length, body) of each record; None when any record is malformed."""
    out, i = [], 0
    while i < len(datagram):
        n = datagram[i]
        if n > 64 or i + 1 + n + 8 > len(datagram):
            return None
        topic = datagram[i + 1:i + 1 + n]
        length, z0, z1, tag = struct.unpack_from("<HHHH", datagram, i + 1 + n)
        if length < 8 or z0 or z1 or i + 1 + n + length > len(datagram):
            return None
        out.append((topic, tag, length, datagram[i + 1 + n + 8:i + 1 + n + length]))
        i += 1 + n + length
    return out


def registration(recs):
    """The (ip, port) a lone relay request names, or None."""
    if len(recs) != 1:
        return None
    topic, tag, length, body = recs[0]
    if topic != TOPIC or tag != 206 or length != 24:
        return None
    family, = struct.unpack_from("<H", body, 0)
    port, = struct.unpack_from("!H", body, 2)
    ip = ipaddress.IPv4Address(body[4:8])
    if family != socket.AF_INET or port == 0 or ip.is_unspecified or ip == ipaddress.IPv4Address("255.255.255.255") \
            or ip.is_multicast:
        return None
    return str(ip), port


def adverts_only(recs):
    return bool(recs) and all(t == TOPIC and tag == 203 and length == 167 for t, tag, length, _ in recs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    args = parser.parse_args()
    host, port = args.listen.rsplit(":", 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, int(port)))
    print("relay %d" % sock.getsockname()[1], flush=True)
    registered = []
    while True:
        datagram = sock.recv(65536)
        recs = records(datagram)
        if recs is None:
            continue
        where = registration(recs)
        if where is not None:
            if where not in registered:
                registered.append(where)
                print("registered %s:%d" % where, flush=True)
        elif adverts_only(recs):
            for to in registered:
                sock.sendto(datagram, to)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
