#!/usr/bin/env python3
# Writes title.mid, the title screen's tune: a Standard MIDI File (format 0)
# of four bars, a lead, a bass and a hi-hat, between the markers "loopStart"
# and "loopEnd" that qpxsong turns into an endless loop. Run it again after a
# change to the notes: python3 title_mid.py title.mid
import struct
import sys

TICKS = 96  # per quarter note
EIGHTH = TICKS // 2

# (bar of eighth notes) per voice; 0 is a rest.
LEAD = [76, 0, 79, 81, 79, 76, 74, 0,
        72, 0, 74, 76, 74, 72, 69, 0,
        76, 0, 79, 81, 84, 81, 79, 0,
        81, 79, 76, 74, 76, 0, 0, 0]
BASS = [45, 45, 52, 45, 43, 43, 50, 43,
        41, 41, 48, 41, 43, 43, 50, 43]


def var(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def main(path):
    events = []  # (tick, order, bytes)
    for i, note in enumerate(LEAD):
        if note:
            events.append((i * EIGHTH, 1, bytes([0x90, note, 100])))
            events.append((i * EIGHTH + EIGHTH - 8, 0, bytes([0x80, note, 0])))
    for i, note in enumerate(BASS):
        t = i * TICKS
        events.append((t, 1, bytes([0x91, note, 90])))
        events.append((t + TICKS - 12, 0, bytes([0x81, note, 0])))
    for i in range(len(LEAD)):
        events.append((i * EIGHTH, 1, bytes([0x99, 42, 60 if i % 2 else 80])))
        events.append((i * EIGHTH + 12, 0, bytes([0x89, 42, 0])))
    events.sort(key=lambda e: (e[0], e[1]))

    track = bytearray()
    track += b"\x00\xFF\x51\x03" + (60000000 // 150).to_bytes(3, "big")  # 150 beats a minute
    track += b"\x00\xC0\x50"  # lead: square lead
    track += b"\x00\xC1\x21"  # bass: finger bass
    track += b"\x00\xFF\x06\x09loopStart"
    now = 0
    for tick, _, data in events:
        track += var(tick - now) + data
        now = tick
    end = len(LEAD) * EIGHTH
    track += var(end - now) + b"\xFF\x06\x07loopEnd" + b"\x00\xFF\x2F\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, TICKS))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "title.mid")
