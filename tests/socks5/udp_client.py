#!/usr/bin/python3
# A SOCKS5 UDP client for the tests, on Debian's python3-socks: one UDP
# association through the proxy on 127.0.0.1:PORT, driven by the commands
# that follow on the command line:
#   echo HOST PORT COUNT SIZE  send COUNT datagrams of SIZE bytes one at a
#                              time and print, per answer, its length,
#                              whether it is the payload sent, and the
#                              address and port of its SOCKS5 UDP header
#   echo-name NAME PORT COUNT SIZE  the same with NAME sent as it is, as a
#                              domain name (ATYP 3), whatever it looks like
#   send HOST PORT             send one datagram, expect no answer
#   hold                       print "holding" and keep the association
#                              open until the test ends this process
import socket
import sys
import time

import socks

args = sys.argv[1:]
s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
s.set_proxy(socks.SOCKS5, "127.0.0.1", int(args.pop(0)))
s.settimeout(5)
while args:
    command = args.pop(0)
    if command == "echo":
        host, port, count, size = args[0], int(args[1]), int(args[2]), int(args[3])
        del args[:4]
        for i in range(count):
            payload = (b"%08d" % i + bytes(range(256)) * (size // 256 + 1))[:size]
            s.sendto(payload, (host, port))
            data, (from_host, from_port) = s.recvfrom(65535)
            print(len(data), data == payload, from_host, from_port, flush=True)
    elif command == "echo-name":
        name, port, count, size = args[0].encode(), int(args[1]), int(args[2]), int(args[3])
        del args[:4]
        header = b"\x00\x00\x00\x03" + bytes([len(name)]) + name + port.to_bytes(2, "big")
        for i in range(count):
            payload = (b"%08d" % i + bytes(range(256)) * (size // 256 + 1))[:size]
            socket.socket.send(s, header + payload)
            data, (from_host, from_port) = s.recvfrom(65535)
            print(len(data), data == payload, from_host.decode(), from_port, flush=True)
    elif command == "send":
        s.sendto(b"unanswered", (args[0], int(args[1])))
        del args[:2]
    elif command == "hold":
        print("holding", flush=True)
        time.sleep(3600)
