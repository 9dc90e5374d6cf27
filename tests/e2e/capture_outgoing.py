#!/usr/bin/env python3
"""Every IP packet that leaves an interface, one line "src dst proto port"
(port: TCP/UDP destination, ICMP type), leaving out neighbour and router
discovery, multicast listener reports and DHCP. Prints "ready" once bound.

Usage: capture_outgoing.py IFACE OUT_FILE (run inside the namespace)
"""
import socket, struct, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((sys.argv[1], 0))
out = open(sys.argv[2], "w", buffering=1)
print("ready", flush=True)
while True:
    data, addr = s.recvfrom(65535)
    if addr[2] != socket.PACKET_OUTGOING:
        continue
    eth = struct.unpack("!H", data[12:14])[0]
    ip = data[14:]
    if eth == 0x0800:
        proto, l4 = ip[9], ip[(ip[0] & 15) * 4:]
        src, dst = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
    elif eth == 0x86DD:
        proto, l4 = ip[6], ip[40:]
        src, dst = socket.inet_ntop(socket.AF_INET6, ip[8:24]), socket.inet_ntop(socket.AF_INET6, ip[24:40])
    else:
        continue
    port = l4[0] if proto in (1, 58) else struct.unpack("!H", l4[2:4])[0] if proto in (6, 17) else 0
    if (proto == 58 and (133 <= port <= 137 or port == 143)) or (eth == 0x86DD and proto == 0):
        continue
    if proto == 17 and port in (67, 547):
        continue
    out.write(f"{src} {dst} {proto} {port}\n")
