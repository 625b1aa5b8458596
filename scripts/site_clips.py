#!/usr/bin/env python3
"""Cuts detection clips out of a rendered scene the way the station records them, and lays them out as
ormelin_hub --export-labels does, for scripts/site_learns.

  site_clips.py SCENE.wav RESULTS.jsonl OUT_DIR --count N --label not_drone|drone [--from S] [--until S]
  site_clips.py SCENE.wav - OUT_DIR --whole [--channel K] [--at S] --label not_drone|drone

With --whole the whole recording is one clip, as the station's manual clip (SIGUSR1) keeps it: channel K (default
0), named for the time S seconds (default 0) after the scene's start, and RESULTS is not read.

SCENE.wav is a four-channel 16-bit recording (ormelin_array_sim --record), RESULTS.jsonl what ormelin_replay printed
for it. Events are found as the station's clip recorder finds them: one starts when the alert rises to
Detected_Drone (alert 2) and ends once it has stayed below for 5 s (rises in between belong to it), or 120 s after
it started. Each event that starts at or after --from seconds (and before --until) gives one clip, the first N of
them: from 5 s before the first record at Detected_Drone to the end of the event (cut to the recording), the
channel with the highest score over the event's records at Detected_Drone, written as OUT_DIR/background/STEM.flac (not_drone) or OUT_DIR/target/STEM.flac (drone), mono
16-bit FLAC at the recording's rate, and one line each in OUT_DIR/manifest.tsv. Reads and writes sound through
libsndfile (ctypes), so it needs nothing beyond the station's own build dependencies and Python's standard library.
Prints one line per clip; exit status 0 when N clips were cut, 1 otherwise (one line on standard error).
"""

import argparse
import ctypes
import ctypes.util
import datetime
import json
import os
import sys

PREROLL_S = 5.0  # the station's clips start this long before the alert reaches Detected_Drone
TAIL_S = 5.0  # an event ends when the alert has stayed below Detected_Drone this long
MAX_EVENT_S = 120.0  # and at the latest this long after it started
SF_READ, SF_WRITE = 0x10, 0x20
SF_FORMAT_FLAC, SF_FORMAT_PCM_16 = 0x170000, 0x0002
SEEK_SET = 0


class SfInfo(ctypes.Structure):
    _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int), ("channels", ctypes.c_int),
                ("format", ctypes.c_int), ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]


def fail(line):
    print("site_clips.py: " + line, file=sys.stderr)
    sys.exit(1)


def load_sndfile():
    name = ctypes.util.find_library("sndfile") or "libsndfile.so.1"
    try:
        lib = ctypes.CDLL(name)
    except OSError as e:
        fail(f"cannot load libsndfile ({e}): install libsndfile1")
    lib.sf_open.restype = ctypes.c_void_p
    lib.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(SfInfo)]
    lib.sf_strerror.restype = ctypes.c_char_p
    lib.sf_strerror.argtypes = [ctypes.c_void_p]
    lib.sf_seek.restype = ctypes.c_int64
    lib.sf_seek.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int]
    lib.sf_readf_short.restype = ctypes.c_int64
    lib.sf_readf_short.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
    lib.sf_writef_short.restype = ctypes.c_int64
    lib.sf_writef_short.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
    lib.sf_close.argtypes = [ctypes.c_void_p]
    return lib


def events(results_path, first_s, until_s):
    """(rise time s, end time s, channel, rises) of each event that starts in [first_s, until_s)."""
    out = []
    prev = None
    current = None  # [rise t, best score, best channel, last fall t or None, rises]

    def close(end_t):
        if first_s <= current[0] < until_s:
            out.append((current[0], end_t, current[2], current[4]))
    with open(results_path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line.startswith("{"):
                continue
            try:
                msg = json.loads(line)
                alert, t, dots = int(msg["alert"]), float(msg["t"]), [float(d) for d in msg["dots"]]
            except (ValueError, KeyError, TypeError):
                fail(f"{results_path} line {number}: not a result message of ormelin_replay")
            if current is not None:
                if t - current[0] >= MAX_EVENT_S:
                    close(current[0] + MAX_EVENT_S)
                    current = None
                elif current[3] is not None and t - current[3] >= TAIL_S:
                    close(current[3] + TAIL_S)
                    current = None
            if alert == 2 and prev != 2:
                if current is None:
                    current = [t, -1.0, 0, None, 0]
                current[3] = None
                current[4] += 1
            if alert == 2 and current is not None:
                best = max(range(len(dots)), key=lambda k: dots[k])
                if dots[best] > current[1]:
                    current[1], current[2] = dots[best], best
            if alert != 2 and prev == 2 and current is not None:
                current[3] = t
            prev = alert
    if current is not None and current[3] is not None:
        close(current[3] + TAIL_S)
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("scene")
    p.add_argument("results")
    p.add_argument("out_dir")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--whole", action="store_true")
    p.add_argument("--channel", type=int, default=0)
    p.add_argument("--at", type=float, default=0.0)
    p.add_argument("--label", choices=["not_drone", "drone"], default="not_drone")
    p.add_argument("--from", dest="first", type=float, default=0.0)
    p.add_argument("--until", type=float, default=float("inf"))
    a = p.parse_args()
    if a.count < 1:
        fail("--count takes a whole number >= 1")

    lib = load_sndfile()
    info = SfInfo()
    src = lib.sf_open(a.scene.encode(), SF_READ, ctypes.byref(info))
    if not src:
        fail(f"cannot open {a.scene}: {lib.sf_strerror(None).decode()}")
    if info.channels != 4:
        fail(f"{a.scene} has {info.channels} channels, not the array's 4")
    rate = info.samplerate
    if a.whole:
        if not 0 <= a.channel < 4:
            fail("--channel takes 0 to 3")
        found = [(PREROLL_S, info.frames / rate, a.channel, 0)]  # pre-roll from the first sample to the last
    else:
        found = events(a.results, a.first, a.until)[: a.count]
        if len(found) < a.count:
            fail(f"{a.results}: {len(found)} event(s) at Detected_Drone from {a.first} s, {a.count} wanted")

    folder = "background" if a.label == "not_drone" else "target"
    os.makedirs(os.path.join(a.out_dir, folder), exist_ok=True)
    manifest = os.path.join(a.out_dir, "manifest.tsv")
    new = not os.path.exists(manifest)
    # scene time 0 as a UTC time
    epoch = datetime.datetime(2026, 12, 13, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=a.at)
    with open(manifest, "a", encoding="utf-8") as m:
        if new:
            m.write("file\tlabel\tnote\tevent\tclip\tchannel\tstart\tend\n")
        for number, (rise, end_t, channel, count) in enumerate(found, 1):
            first = max(0, int(round((rise - PREROLL_S) * rate)))
            last = min(info.frames, int(round(end_t * rate)))
            n = last - first
            frames = (ctypes.c_short * (n * 4))()
            lib.sf_seek(src, first, SEEK_SET)
            if lib.sf_readf_short(src, frames, n) != n:
                fail(f"{a.scene}: short read at frame {first}")
            mono = (ctypes.c_short * n)(*frames[channel::4])
            start = epoch + datetime.timedelta(seconds=first / rate)
            end = epoch + datetime.timedelta(seconds=last / rate)
            iso = lambda d: d.strftime("%Y-%m-%dT%H:%M:%S.") + f"{d.microsecond // 1000:03d}Z"
            stem = ("man-" if a.whole else "det-") + start.strftime("%Y%m%dT%H%M%S.") + f"{start.microsecond // 1000:03d}Z"
            out_info = SfInfo(0, rate, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, 0)
            path = os.path.join(a.out_dir, folder, stem + ".flac")
            dst = lib.sf_open(path.encode(), SF_WRITE, ctypes.byref(out_info))
            if not dst:
                fail(f"cannot write {path}: {lib.sf_strerror(None).decode()}")
            written = lib.sf_writef_short(dst, mono, n)
            lib.sf_close(dst)
            if written != n:
                fail(f"{path}: short write")
            note = "manual clip" if a.whole else f"site machine, scene {rise:.2f} s"
            m.write(f"{folder}/{stem}.flac\t{a.label}\t{note}\t{number}\t{stem}\t{channel}"
                    f"\t{iso(start)}\t{iso(end)}\n")
            print(f"clip {folder}/{stem}.flac: scene {first / rate:.2f} to {last / rate:.2f} s, channel {channel}, "
                  f"event from {rise:.2f} s, {count} rise(s)")
    lib.sf_close(src)


if __name__ == "__main__":
    main()
