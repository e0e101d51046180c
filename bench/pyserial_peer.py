#!/usr/bin/python3
"""The exchange as a user would write it with pyserial and without quelt: write the request frame, read the
three header bytes, then the payload and check byte, and verify the XOR. Prints round trips per second as JSON.

usage: pyserial_peer.py PORT SECONDS
"""
import json
import sys
import time

import serial


def frame(address, payload):
    check = address ^ len(payload)
    for b in payload:
        check ^= b
    return bytes([0x02, address, len(payload)]) + bytes(payload) + bytes([check])


def exchange(port, request):
    port.write(request)
    header = port.read(3)
    if len(header) != 3 or header[0] not in (0x02, 0xA2) or header[2] == 0:
        raise IOError("no reply")
    rest = port.read(header[2] + 1)
    if len(rest) != header[2] + 1:
        raise IOError("short reply")
    check = header[1] ^ header[2]
    for b in rest:
        check ^= b
    if check != 0:
        raise IOError("bad check")
    return rest[:-1]


def rate(port, request, seconds):
    count = 0
    start = time.perf_counter()
    deadline = start + seconds
    while True:
        exchange(port, request)
        count += 1
        if count % 64 == 0 and time.perf_counter() >= deadline:
            break
    return count / (time.perf_counter() - start)


def main():
    path, seconds = sys.argv[1], float(sys.argv[2])
    with serial.Serial(path, 115200, timeout=3) as port:
        result = {
            "general": rate(port, frame(0, [0x2B, 0x01, 0x01]), seconds),
            "read": rate(port, frame(0, [0x38, 0x04, 0x01]), seconds),
        }
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
