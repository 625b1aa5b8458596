#!/usr/bin/env python3
"""The whole network under faults, checked at the end (scripts/soak --network).

    scripts/soak --network --minutes N [--seed S] [--build-dir DIR] [--log-dir DIR] [--plan]

The world is scripts/fusion_world's (asked with --describe, so that both run the same one): three virtual arrays on
the corners of a 300 m triangle, a drone flying loops around its middle and a ground machine on a road across it;
three stations (each with its own settings copy and --clips on a small filesystem of its own), three hubs (--site,
--mqtt, --clips, --token-file, --db), mosquitto, the fusion service with --cot to a CoT ear and --sapient to a SAPIENT
node (scripts/c2_listen plays both). The drone comes and goes on a seeded schedule (present 40-90 s, absent 30-60 s;
in runs under 10 minutes present 56-57 or 38-42 s and absent 30-35 or 45-46 s, so that every fault fits in three
minutes); the ground machine drives once, in an absence, 15 s clear of the drone on either side. --plan prints the
schedule and stops.

The faults come in three groups, one per drone presence or absence, in turn:
  A (a presence of 56 s or more): one hub's clock stepped 15 s ahead (libfaketime on the hub, whose clock stamps
    the bearings) for 25-40 s and back; another station's clip filesystem filled to ENOSPC for 25-60 s and freed;
    the third station sent SIGHUP with a good detect.json, a broken one 7 s later, a good one 7 s after that; a
    viewer of the second one's hub's live stream reading 1 KiB every 2 s for 25 s, then not at all for 110 s.
  B (every other absence): the broker killed (SIGKILL) and started again 2-4 s later; in the first one also the
    fusion service restarted (SIGTERM, start) and the ground machine.
  C (a presence): a hub killed (SIGKILL) 2 s before the drone comes and started again 2-5 s later on the same
    database, with a label written to it meanwhile by a writer that retries until the hub takes it; another array
    stopped for 12 s (short runs) or 10-60 s; the third array restarted with --loss 0.1 --dup 0.05 --reorder 0.05
    --short 0.01 for 25 s (short runs) or 30-60 s, then restarted clean. In runs of 10 minutes or more every other
    C also has the broker killed while the drone flies, and one of them in the second quarter the fusion service
    restarted (so that its last life is long enough to judge its memory).
A 3-minute run holds one of each group: every fault kind once.

What it checks at the end (the table says which passed; exit status 0 only if all did):
  processes  none ended but those ended on purpose; each stops cleanly (status 0) within 5 s at the end
  faults     each restart came back within its limit: the broker's port 5 s, a hub's dashboard 10 s and its link
             with the station 15 s, the fusion service's HTTP 10 s and its SAPIENT registration 15 s, an array 10 s,
             the station's "is back" 35 s after its array returned, the hubs and the fusion service reconnected 20 s
             after the broker returned, a label taken 15 s after its hub returned; a full disk said in one line by the
             station; a reload taken, a broken one refused in one line, the next good one taken; the stepped hub's
             bearings named as refused by the fusion service while its clock was off and used again once it
             returned; the hub with the slow viewer answering its API within 2 s, still getting results, dropping the
             stalled viewer and counting no live stream once it left
  events     every presence gives an event in each hub's database whose station heard it for 15 s or more (an array
             outage or a loss burst can take that away; a hub or broker restart cannot); every such event has its
             clip when the presence is 25 s over, except at the station whose disk was full (from the line saying
             so to the recorder's 60 s pause after it) and at the stepped hub (while its clock was off and until real
             time caught up with its last stamp: its times no longer meet the station's clips)
  fusion     every presence with two stations feeding the fusion service for 20 s (15 s of it unbroken) has an air
             track; at most 1 + the fusion restarts, broker kills and two-station gaps of 6 s or more during it; no
             air track is updated while the drone is absent (from 3 s after it left until it returns)
  labels     every label written is in the database at the end; --export-labels gives exactly the labelled events
             that have a clip of their own
  resources  from the settling time (5 minutes after a life's start; 1 minute in runs under 10 minutes) to the end,
             for every life that lasted 2 minutes past it, RSS sampled every 10 s grows under 1 MiB (3 MiB in runs
             under 10 minutes, which see every road's first use after their settling minute), growth being the larger
             of the rise of its highest value from the first half of the stretch to the second (a reload or an array's
             return rebuilds a station's engines and moves its level in a band; a leak lifts the band's top) and, for
             stretches of 20 minutes or more, its least-squares trend over the stretch (which a steady leak shows in
             full); file descriptors and threads at the end at most 2 above that point; each clip directory within
             its quota (plus the one clip between its commit and the quota pass)
  logs       of the network's programs (stations, hubs, fusion; not the broker or the test tools): no minute with
             more than 12 lines (plus 6 per fault it took that minute; a life's first 5 s are its start-up), and in
             a fault's window at most 2 lines from the program it hit that stays up (one for the fault, one for the
             recovery; 3 for a reload's three signals; an outage one more per 30 s; the fusion service's count of
             the track messages a broker outage cost, its own line after "connected"); lines another kind of fault
             owns (a clip line, an MQTT line, ...) are counted in that fault's window, unknown lines get 2 more per
             other fault on the same program meanwhile; a life's start-up and its end on purpose are not counted;
             the station's RTSP set-up lines and its per-connection lines ("new tcp conn", "tcp conn closed") are the
             design's and are not counted, nor its minute status line
Files in LOG_DIR: each program's log (each line with its arrival time), soak.log, table.txt, truth.json (the
schedule, what each fault did and when, the samples), world/ (fusion_world's files and the databases).
Ports: 131 on 127.0.0.1 from the first free base above the kernel's ephemeral range (61000 here), see
scripts/fusion_world --port-base. Needs Debian's mosquitto, mosquitto-clients, faketime, python3-protobuf; root to
mount the clip filesystems (tmpfs), without which the disk-full fault is left out and the table says so.
"""

import argparse
import datetime
import errno
import http.client
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITES = ("west", "north", "east")
FAKETIME_LIBS = ("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                 "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                 "/usr/lib/faketime/libfaketimeMT.so.1")

WARM_S = 20.0           # the drone is absent while everything starts
TAIL_S = 17.0           # and at the end, so that events, clips and tracks are complete when the checks run
CLOCK_STEP_S = 15       # past the fusion service's 10 s clock check
TRACK_END_S = 10.0      # the fusion service's default --track-end
CLIP_QUOTA_MB = 48      # each station's --clips-max-mb
CLIP_FS_MB = 128        # each station's clip filesystem
RECORDER_PAUSE_S = 60.0  # the clip recorder's pause after a failed write
LOSS_ARGS = ["--loss", "0.1", "--dup", "0.05", "--reorder", "0.05", "--short", "0.01"]
LIMITS = {"broker": 5.0, "hub": 10.0, "hub_station": 15.0, "fusion": 10.0, "array": 10.0, "station_back": 35.0,
          "mqtt_back": 20.0, "label": 15.0, "stop": 5.0}
LOG_LINES_PER_MINUTE = 12
# Which fault a line speaks of, by its text.
OWN_LINES = {"disk-full": r"^clips: ", "broker-kill": r"MQTT broker", "reload": r"^(reloaded settings|reload refused)",
             "outage": r"^array \S+ (lost|is back|: no answer)", "loss": r"^array \S+ (lost|is back|: no answer)",
             "clock": r"bearings are stamped"}
LOG_LINES_PER_FAULT_MINUTE = 6
LOG_LINES_PER_FAULT = 3
RSS_GROWTH_KB = 1024
# Runs under 10 minutes see each road's first use (the first clip's encoder, the first array recovery, the first
# reload) after their settling minute: they can only catch a gross leak.
RSS_GROWTH_SHORT_KB = 3072
# The station's own RTSP client prints these while it sets its sessions up; counted apart, not limited.
RTSP_CHATTER = re.compile(r"^(Socket successfully created\.\.|connected to the server\.\.|SessID=\w+)$")


def iso(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).isoformat(timespec="milliseconds").replace(
        "+00:00", "Z")


def unix(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def overlap(a0, a1, b0, b1):
    return max(0.0, min(a1, b1) - max(a0, b0))


def port_free(port, kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    try:
        if kind == socket.SOCK_STREAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def http_call(port, path, token=None, method="GET", body=None, timeout=3.0):
    """(status, body bytes, seconds); status None when the connection failed."""
    began = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {}
    if token:
        headers["Authorization"] = "Bearer " + token
    if body is not None:
        headers["Content-Type"] = "application/json"
    try:
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        return r.status, data, time.monotonic() - began
    except (OSError, http.client.HTTPException) as e:
        return None, str(e).encode(), time.monotonic() - began
    finally:
        conn.close()


def metrics(text):
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            try:
                out[name] = float(value)
            except ValueError:
                pass
    return out


class Proc:
    """One program of the world, started and restarted by the soak: each life is an incarnation with its pid, start,
    readiness, end and exit status; every line it prints goes to its log with the arrival time in front."""

    def __init__(self, soak, name, argv, log, ready=None, ready_s=10.0, env=None, port=None, keep_lines=True):
        self.soak, self.name, self.argv, self.log = soak, name, argv, log
        self.ready, self.ready_s, self.env, self.port, self.keep_lines = ready, ready_s, env, port, keep_lines
        self.lock = threading.Lock()
        self.incs = []
        self.lines = []  # (t, incarnation, text)
        self.line_count = 0
        self.popen = None
        self.on_line = None

    def start(self, argv=None):
        """Starts a new life; the seconds it took to be ready, or None (and a note) when it was not in time."""
        argv = argv or self.argv
        env = dict(os.environ)
        env.update(self.env or {})
        t = time.time()
        popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=env, start_new_session=True)
        inc = {"pid": popen.pid, "start": t, "ready": None, "end": None, "rc": None, "expected": False,
               "ended": threading.Event(), "argv": argv}
        with self.lock:
            self.incs.append(inc)
            index = len(self.incs) - 1
            self.popen = popen
        # Standard output and standard error each on a thread of their own, so that a line without its end on one
        # (the station's "Tcp-Senders created") never holds the other's lines back or runs into them.
        threading.Thread(target=self._read, args=(popen, popen.stderr, index, False), daemon=True).start()
        threading.Thread(target=self._read, args=(popen, popen.stdout, index, True), daemon=True).start()
        deadline = t + self.ready_s
        while time.time() < deadline:
            if inc["ended"].is_set():
                break
            if self.ready is None and self.port is not None and port_open(self.port):
                inc["ready"] = time.time()
                return inc["ready"] - t
            if self.ready is not None and self.find(self.ready, t, index) is not None:
                inc["ready"] = time.time()
                return inc["ready"] - t
            time.sleep(0.05)
        self.soak.note(f"{self.name} was not ready {self.ready_s:.0f} s after its start")
        return None

    def _read(self, popen, stream, index, waits):
        for raw in iter(stream.readline, b""):
            t = time.time()
            text = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.lock:
                with open(self.log, "ab") as log:
                    log.write(b"%.3f %s\n" % (t, text.encode("utf-8", "replace")))
                self.line_count += 1
                if self.keep_lines is True or (callable(self.keep_lines) and self.keep_lines(text)):
                    self.lines.append((t, index, text))
            if self.on_line:
                self.on_line(t, text)
        if not waits:
            return
        rc = popen.wait()
        inc = self.incs[index]
        inc["end"], inc["rc"] = time.time(), rc
        inc["ended"].set()
        if not inc["expected"]:
            self.soak.died(self, inc)

    def current(self):
        with self.lock:
            return self.incs[-1] if self.incs else None

    def alive(self):
        inc = self.current()
        return inc is not None and not inc["ended"].is_set()

    def pid(self):
        inc = self.current()
        return inc["pid"] if inc and not inc["ended"].is_set() else None

    def send(self, sig):
        inc = self.current()
        if inc and not inc["ended"].is_set():
            try:
                os.kill(inc["pid"], sig)
            except ProcessLookupError:
                pass

    def stop(self, sig=signal.SIGTERM, timeout=LIMITS["stop"]):
        """Ends the current life on purpose; its exit status, or None when it had to be killed."""
        inc = self.current()
        if inc is None or inc["ended"].is_set():
            return inc["rc"] if inc else None
        inc["expected"] = True
        inc["stop_at"] = time.time()
        self.send(sig)
        if inc["ended"].wait(timeout):
            return inc["rc"]
        self.soak.note(f"{self.name} did not stop within {timeout:.0f} s of signal {sig}; killed")
        inc["late"] = True
        self.send(signal.SIGKILL)
        inc["ended"].wait(5)
        return None

    def find(self, pattern, since, index=None):
        """Time of the first line matching `pattern` (a regex) printed at or after `since`."""
        rx = re.compile(pattern)
        with self.lock:
            lines = list(self.lines)
        for t, i, text in lines:
            if t >= since and (index is None or i == index) and rx.search(text):
                return t
        return None

    def lines_between(self, t0, t1):
        with self.lock:
            return [(t, text) for t, _, text in self.lines if t0 <= t < t1]

    def own_lines_between(self, t0, t1):
        """Lines of [t0, t1) that are neither a life's start-up (its first 5 s) nor its end after a stop asked
        for."""
        with self.lock:
            return [(t, text) for t, i, text in self.lines if t0 <= t < t1 and t >= self.incs[i]["start"] + 5.0 and
                    t < self.incs[i].get("stop_at", float("inf"))]

    def wait_line(self, pattern, since, limit):
        deadline = time.time() + limit
        while time.time() < deadline:
            t = self.find(pattern, since)
            if t is not None:
                return t
            time.sleep(0.1)
        return None


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.build = os.path.abspath(args.build_dir)
        self.minutes = args.minutes
        self.run_s = args.minutes * 60.0
        self.short = args.minutes < 10
        self.settle_s = 60.0 if self.short else 300.0
        self.notes_lock = threading.Lock()
        self.notes = []
        self.deaths = []
        self.procs = {}
        self.faults = []
        self.presences = []
        self.absences = []
        self.machine = None
        self.mounts = []
        self.samples = []  # (t, proc, pid, rss_kb, fds, threads, anonymous rss_kb)
        self.clip_samples = []  # (t, site, bytes of clips, largest clip)
        self.hub_polls = []  # (t, site, metrics or None, seconds)
        self.fusion_stations = []  # (t, json)
        self.tracks = {}  # (fusion life, id) -> {"kinds": [(t, kind)], "points": {t: kind}}
        self.clip_checks = {}  # presence index -> {site: [event dicts from the API]}
        self.labels = []  # what the label writers did
        self.c2 = {"cot": [], "sapient": [], "registrations": []}
        self.started = None
        self.stopping = False

    # ----- reporting -----
    def say(self, text):
        t = time.time() - (self.started or time.time())
        line = f"[{t:7.1f}] {text}"
        print(line, flush=True)
        with open(os.path.join(self.log_dir, "soak.log"), "a") as f:
            f.write(f"{time.time():.3f} {text}\n")

    def note(self, text):
        with self.notes_lock:
            self.notes.append((time.time(), text))
        self.say("note: " + text)

    def died(self, proc, inc):
        with self.notes_lock:
            self.deaths.append((proc.name, inc["end"], inc["rc"]))
        tail = [text for _, i, text in proc.lines[-5:]]
        self.say(f"{proc.name} (pid {inc['pid']}) ended by itself with status {inc['rc']}; last lines: {tail}")

    def rel(self, t):
        return t - self.started

    # ----- set-up -----
    def check_tools(self):
        missing = []
        self.mosquitto = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto")
                                                       else None)
        if not self.mosquitto:
            missing.append("mosquitto (Debian package mosquitto)")
        self.faketime = next((p for p in FAKETIME_LIBS if os.path.exists(p)), None)
        if not self.faketime:
            missing.append("libfaketimeMT.so.1 (Debian package faketime)")
        for rel in ("ormelin_station", "tools/array_sim/ormelin_array_sim", "tools/hub/ormelin_hub",
                    "tools/fusion/ormelin_fusion"):
            if not os.access(os.path.join(self.build, rel), os.X_OK):
                missing.append(f"{os.path.join(self.build, rel)} (cmake --build {self.build})")
        if not os.path.isdir(os.path.join(self.build, "tools", "sapient_proto", "python")):
            missing.append(f"the SAPIENT Python modules in {self.build}/tools/sapient_proto/python (build the tree)")
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        if subprocess.run([python, "-c", "import google.protobuf"], capture_output=True).returncode != 0:
            missing.append(f"Python's protobuf module for {python} (Debian package python3-protobuf)")
        if missing:
            for m in missing:
                print(f"soak --network: missing {m}", file=sys.stderr)
            sys.exit(1)

    def pick_ports(self):
        # Outside the kernel's range for ephemeral ports, where another program's client socket (or a test's
        # "any free port") could take one of ours between this check and a restart; inside it only if need be.
        try:
            with open("/proc/sys/net/ipv4/ip_local_port_range") as h:
                lo, hi = map(int, h.read().split())
        except (OSError, ValueError):
            lo, hi = 32768, 60999
        first = ((hi + 1 + 99) // 100) * 100
        bases = list(range(first, 65401, 200)) + list(range(((lo - 131) // 100) * 100, 19999, -200)) + \
            list(range(39000, 39801, 200))
        for base in bases:
            tcp = [base + i for i in range(0, 60)]
            udp = [base + 100 + 10 * k + i for k in range(3) for i in range(8)]
            if all(port_free(p) for p in tcp) and all(port_free(p, socket.SOCK_DGRAM) for p in udp):
                return base
        print("soak --network: no free block of 131 ports on 127.0.0.1", file=sys.stderr)
        sys.exit(1)

    def make_schedule(self, t0):
        """Presences and absences from t0 (the launch), each with its fault group; then the faults' plan."""
        rng = self.rng
        end = t0 + self.run_s - TAIL_S
        t = t0 + WARM_S
        cycle = 0
        while True:
            group = "A" if cycle % 2 == 0 else "C"
            # A needs 56 s for its reload's three signals after the clock step; B's absence needs room for the ground
            # machine with 15 s clear of the drone on both sides (a track lives 10 s after its last fix).
            low = (56.0 if self.short else 60.0) if group == "A" else (38.0 if self.short else 40.0)
            high = low + (1.0 if group == "A" else 4.0) if self.short else 90.0
            if t + low > end:
                break
            length = min(rng.uniform(low, high), end - t)
            self.presences.append({"s": t, "e": t + length, "group": group})
            t += length
            absent = "B" if cycle % 2 == 0 else None
            if absent:
                gap = rng.uniform(45.0, 46.0) if self.short else rng.uniform(45.0, 60.0)
            else:
                gap = rng.uniform(30.0, 35.0) if self.short else rng.uniform(30.0, 60.0)
            self.absences.append({"s": t, "e": min(t + gap, t0 + self.run_s), "group": absent})
            t += gap
            cycle += 1
        if not self.absences or self.absences[-1]["e"] < t0 + self.run_s:
            self.absences.append({"s": t, "e": t0 + self.run_s, "group": None})
        self.absences.insert(0, {"s": t0, "e": t0 + WARM_S, "group": None})
        for a in self.absences:
            a["e"] = min(a["e"], t0 + self.run_s)

        def add(kind, site, at, until=None, **params):
            self.faults.append({"kind": kind, "site": site, "at": at, "until": until if until else at,
                                "params": params, "result": {}})

        c_count = 0
        fusion_in_presence = False
        spared = None  # the site whose hub kept its clock and whose station kept its disk in the last group A
        last = t0 + self.run_s - TAIL_S
        for p in self.presences:
            sites = list(SITES)
            rng.shuffle(sites)
            if p["group"] == "A":
                clock, disk, reload = sites
                spared = reload
                # 25 s of slow reading, then a stall long enough for the hub's send buffer (it grows to about 2 MB,
                # 80 s of the stream) to fill and its 5 s write time-out to drop the viewer.
                # On the hub whose station's disk fills: not the one the next group C kills.
                add("slow-viewer", disk, p["s"] - 10.0, p["s"] + 125.0, slow_s=25.0)
                d = 25.0 if self.short else rng.uniform(25.0, 40.0)
                add("clock", clock, p["s"] + 5.0, min(p["s"] + 5.0 + d, p["e"] - 5.0))
                d = 25.0 if self.short else rng.uniform(30.0, 60.0)
                add("disk-full", disk, p["s"] + 5.0, min(p["s"] + 5.0 + d, last))
                at = p["s"] + (35.0 if self.short else rng.uniform(32.0, p["e"] - p["s"] - 19.0))
                add("reload", reload, at, at + 14.0)
            else:
                if spared is not None:
                    # Its events have clips of their own, so the label written meanwhile is one the export takes.
                    sites.remove(spared)
                    sites.insert(0, spared)
                hub, outage, loss = sites
                add("hub-kill", hub, p["s"] - 2.0, None, down=rng.uniform(2.0, 5.0))
                d = 12.0 if self.short else rng.uniform(10.0, 60.0)
                add("outage", outage, p["s"] + 5.0, min(p["s"] + 5.0 + d, last))
                d = 25.0 if self.short else rng.uniform(30.0, 60.0)
                add("loss", loss, p["s"] + 5.0, min(p["s"] + 5.0 + d, last))
                # Long runs: the broker killed while the drone flies in every other C; the fusion service restarted
                # so once, in the run's second quarter, so that its last life is long enough to judge its memory.
                if not self.short and c_count % 2 == 1 and p["e"] - p["s"] >= 45.0:
                    add("broker-kill", None, p["s"] + 20.0, None, down=rng.uniform(2.0, 4.0))
                    if not fusion_in_presence and p["s"] >= t0 + self.run_s / 4:
                        add("fusion-restart", None, p["s"] + 32.0)
                        fusion_in_presence = True
                c_count += 1
        b_count = 0
        for a in self.absences:
            if a["group"] == "B":
                add("broker-kill", None, a["s"] + 3.0, None, down=rng.uniform(2.0, 4.0))
                if b_count == 0:
                    add("fusion-restart", None, a["s"] + 12.0)
                b_count += 1
                if self.machine is None and a["e"] - a["s"] >= 45.0:
                    self.machine = {"s": a["s"] + 15.0, "e": a["e"] - 15.0}
        self.faults.sort(key=lambda f: f["at"])

    def describe_world(self, base, t0):
        world_dir = os.path.join(self.log_dir, "world")
        plan_file = os.path.join(world_dir, "plan.json")
        lap_s = 33.4
        laps = int(math.ceil((self.run_s + 120.0) / lap_s)) + 1
        cmd = [os.path.join(ROOT, "scripts", "fusion_world"), "--build-dir", self.build, "--log-dir", world_dir,
               "--describe", plan_file, "--port-base", str(base), "--laps", str(laps), "--legs", "18",
               "--ground-machine", "--seed", str(self.args.seed), "--lead", "0", "--origin", "51.5,-1.2",
               "--cot", f"udp://127.0.0.1:{base + 3}", "--sapient", f"127.0.0.1:{base + 4}"]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            print(f"soak --network: scripts/fusion_world --describe failed: {r.stderr.strip()}", file=sys.stderr)
            sys.exit(1)
        with open(plan_file) as f:
            self.plan = json.load(f)
        with open(self.plan["world"]) as f:
            self.world = json.load(f)
        self.path_start = float(self.plan["path_start"])

    def machine_path(self):
        """The world's road, driven back and forth from the machine window's start to its end (path seconds)."""
        points = []
        for item in self.world["machine_path"].split(";"):
            place, _, t = item.partition("@")
            points.append((tuple(float(v) for v in place.split(",")), float(t)))
        leg_s = points[1][1] - points[0][1]
        ends = (points[0][0], points[1][0])
        s = self.machine["s"] - self.path_start
        e = self.machine["e"] - self.path_start
        out, t, k = [], s, 0
        while t < e:
            out.append((ends[k % 2], t))
            t += leg_s
            k += 1
        a, b = ends[(k - 1) % 2], ends[k % 2]
        f = (e - (t - leg_s)) / leg_s
        out.append((tuple(a[i] + (b[i] - a[i]) * f for i in range(3)), e))
        return ";".join("%.3f,%.3f,%.3f@%.3f" % (p + (t,)) for p, t in out)

    def array_argv(self, site, extra=()):
        base = list(self.plan_procs["array-" + site]["argv"])
        argv = []
        i = 0
        while i < len(base):
            a = base[i]
            if a in ("--second-path", "--second-source", "--second-level-distance"):
                if self.machine is not None:
                    argv += [a, self.machine_arg if a == "--second-path" else base[i + 1]]
                i += 2
                continue
            argv.append(a)
            i += 1
        # Presence in seconds of this life's sound: its scene starts as it is launched (to within a few ms).
        launch = time.time()
        intervals = ["%.3f-%.3f" % (p["s"] - launch, p["e"] - launch) for p in self.presences if p["e"] > launch]
        argv += ["--present", ",".join(intervals) if intervals else "-2--1"]
        return argv + list(extra)

    def mount_clip_dirs(self):
        self.clip_fs = {}
        if os.geteuid() != 0:
            self.disk_full_note = "not injected: mounting the small clip filesystems needs root"
        else:
            self.disk_full_note = None
        for site in SITES:
            fs_dir = os.path.join(self.log_dir, "clipfs-" + site)
            os.makedirs(fs_dir, exist_ok=True)
            if self.disk_full_note is None:
                r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={CLIP_FS_MB}m,mode=0755", "tmpfs", fs_dir],
                                   capture_output=True, text=True)
                if r.returncode == 0:
                    self.mounts.append(fs_dir)
                else:
                    self.disk_full_note = "not injected: mount -t tmpfs failed: " + r.stderr.strip()
            clips = os.path.join(fs_dir, "clips")
            os.makedirs(clips, exist_ok=True)
            self.clip_fs[site] = fs_dir

    def unmount(self):
        for m in self.mounts:
            subprocess.run(["umount", "-l", m], capture_output=True)
        self.mounts = []

    def build_procs(self, base):
        self.plan_procs = {p["name"]: p for p in self.plan["processes"]}
        ports = self.plan["ports"]
        W = self.log_dir
        self.tokens = {}
        self.clock_files = {}
        self.settings = {}
        self.hub_ports = {site: ports["hub-" + site] for site in SITES}
        self.fusion_port = ports["fusion"]
        self.broker_port = ports["broker"]
        clock_sites = {f["site"] for f in self.faults if f["kind"] == "clock"}
        b = self.plan_procs["broker"]
        self.procs["broker"] = Proc(self, "broker", b["argv"], os.path.join(W, "broker.log"), port=self.broker_port,
                                    ready_s=LIMITS["broker"])
        c2 = [sys.executable, os.path.join(ROOT, "scripts", "c2_listen"), "--cot-udp", str(base + 3), "--sapient",
              str(base + 4), "--build-dir", self.build]
        if os.path.exists("/usr/bin/python3"):
            c2[0] = "/usr/bin/python3"  # Debian's, which has python3-protobuf
        self.procs["c2"] = Proc(self, "c2", c2, os.path.join(W, "c2.log"), ready="SAPIENT fusion node on",
                                keep_lines=lambda text: " note " in text[:40])
        self.procs["c2"].on_line = self.c2_line
        for site in SITES:
            self.procs["array-" + site] = Proc(self, "array-" + site, None, os.path.join(W, f"array-{site}.log"),
                                               ready="virtual array on rtsp://", ready_s=LIMITS["array"])
            st = list(self.plan_procs["station-" + site]["argv"])
            settings = os.path.join(W, "world", f"settings-{site}") + "/"
            shutil.copytree(self.plan["settings"], settings, dirs_exist_ok=True)
            self.settings[site] = settings
            st[1] = settings
            st += ["--clips", os.path.join(self.clip_fs[site], "clips"), "--clips-max-mb", str(CLIP_QUOTA_MB)]
            self.procs["station-" + site] = Proc(self, "station-" + site, st, os.path.join(W, f"station-{site}.log"),
                                                 ready="Microphone connect try", ready_s=15.0)
            token = "soak-%s-%08x" % (site, self.rng.getrandbits(32))
            token_file = os.path.join(W, f"hub-{site}.token")
            with open(token_file, "w") as f:
                f.write(token + "\n")
            os.chmod(token_file, 0o600)
            self.tokens[site] = token
            hub = list(self.plan_procs["hub-" + site]["argv"])
            hub += ["--clips", os.path.join(self.clip_fs[site], "clips"), "--token-file", token_file]
            env = None
            if site in clock_sites:
                clock = os.path.join(W, f"clock-{site}.rc")
                with open(clock, "w") as f:
                    f.write("+0\n")
                self.clock_files[site] = clock
                # Only the wall clock moves: the hub's timers and poll time-outs keep the monotonic clock.
                env = {"LD_PRELOAD": self.faketime, "FAKETIME_TIMESTAMP_FILE": clock, "FAKETIME_CACHE_DURATION": "1",
                       "FAKETIME_DONT_FAKE_MONOTONIC": "1", "FAKETIME_DISABLE_SHM": "1"}
            self.procs["hub-" + site] = Proc(self, "hub-" + site, hub, os.path.join(W, f"hub-{site}.log"),
                                             ready="dashboard at", ready_s=LIMITS["hub"], env=env)
        fu = self.plan_procs["fusion"]
        self.procs["fusion"] = Proc(self, "fusion", fu["argv"], os.path.join(W, "fusion.log"), port=self.fusion_port,
                                    ready_s=LIMITS["fusion"])

    def c2_line(self, t, text):
        parts = text.split(" ", 2)
        if len(parts) < 3:
            return
        kind = parts[1]
        if kind == "cot":
            self.c2["cot"].append(t)
        elif kind == "sapient":
            self.c2["sapient"].append(t)
            if '"registration"' in parts[2]:
                self.c2["registrations"].append(t)

    def start_world(self):
        order = ["broker", "c2"] + ["array-" + s for s in SITES] + ["station-" + s for s in SITES] + \
                ["hub-" + s for s in SITES] + ["fusion"]
        for name in order:
            proc = self.procs[name]
            if name.startswith("array-"):
                took = proc.start(self.array_argv(name[6:]))
            else:
                took = proc.start()
            if took is None:
                self.say(f"{name} did not start; see {proc.log}")
                return False
            if name.startswith("station-") and proc.find("Microphone connect try OK", 0) is None:
                self.say(f"{name} did not take its array's streams; see {proc.log}")
                return False
        return True

    # ----- faults -----
    def sleep_until(self, t):
        while True:
            left = t - time.time()
            if left <= 0 or self.stopping:
                return
            time.sleep(min(left, 0.5))

    def run_fault(self, f):
        try:
            getattr(self, "fault_" + f["kind"].replace("-", "_"))(f)
        except Exception as e:  # noqa: BLE001 - a fault that went wrong is a finding, not a crash of the soak
            f["result"]["error"] = repr(e)
            self.note(f"{f['kind']} on {f['site']}: {e!r}")

    def fault_clock(self, f):
        path = self.clock_files[f["site"]]
        with open(path, "w") as h:
            h.write(f"+{CLOCK_STEP_S}\n")
        f["result"]["stepped"] = time.time()
        self.say(f"clock: hub {f['site']}'s clock {CLOCK_STEP_S} s ahead")
        self.sleep_until(f["until"])
        with open(path, "w") as h:
            h.write("+0\n")
        f["result"]["returned"] = time.time()
        self.say(f"clock: hub {f['site']}'s clock back")

    def fault_disk_full(self, f):
        if self.disk_full_note:
            f["result"]["skipped"] = self.disk_full_note
            return
        filler = os.path.join(self.clip_fs[f["site"]], "filler")
        chunk = b"\0" * (1 << 20)
        with open(filler, "wb") as h:
            try:
                while True:
                    h.write(chunk)
                    h.flush()
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
        f["result"]["filled"] = time.time()
        self.say(f"disk-full: station {f['site']}'s clip filesystem full")
        self.sleep_until(f["until"])
        os.remove(filler)
        f["result"]["freed"] = time.time()
        self.say(f"disk-full: station {f['site']}'s clip filesystem freed")

    def fault_reload(self, f):
        site = f["site"]
        station = self.procs["station-" + site]
        path = os.path.join(self.settings[site], "detect.json")
        with open(os.path.join(self.plan["settings"], "detect.json")) as h:
            good = h.read()
        broken = good[:len(good) // 2]
        f["result"]["phases"] = []
        for k, (phase, text) in enumerate((("good", good), ("broken", broken), ("good", good))):
            self.sleep_until(f["at"] + 7.0 * k)
            part = path + ".part"
            with open(part, "w") as h:
                h.write(text)
            os.replace(part, path)
            t = time.time()
            station.send(signal.SIGHUP)
            answer = station.wait_line(r"reloaded settings|reload refused", t, 10.0)
            line = None
            if answer is not None:
                line = next(text for tt, text in station.lines_between(answer, answer + 0.001))
            f["result"]["phases"].append({"phase": phase, "t": t, "answer": answer, "line": line})
            self.say(f"reload: station {site} sent SIGHUP with {phase} settings: {line!r}")

    def fault_slow_viewer(self, f):
        site = f["site"]
        port = self.hub_ports[site]
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a small window, so that the hub feels it
        s.settimeout(5)
        got = 0
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                      b"Accept: text/event-stream\r\n\r\n" % (port, self.tokens[site].encode()))
            f["result"]["connected"] = time.time()
            self.say(f"slow-viewer: reading hub {site}'s live stream 1 KiB every 2 s")
            slow_until = f["at"] + f["params"]["slow_s"]
            while time.time() < slow_until and not self.stopping:
                data = s.recv(1024)
                if not data:
                    f["result"]["closed_by_hub"] = time.time()
                    break
                got += len(data)
                time.sleep(2.0)
            f["result"]["stalled"] = time.time()
            self.say(f"slow-viewer: stopped reading hub {site}'s live stream")
            self.sleep_until(f["until"])
            # Whether the hub let the stalled viewer go shows in its live-stream count (check_viewer).
        finally:
            s.close()
            f["result"]["bytes"] = got
            f["result"]["closed"] = time.time()

    def fault_broker_kill(self, f):
        broker = self.procs["broker"]
        broker.stop(signal.SIGKILL)
        f["result"]["killed"] = time.time()
        self.say(f"broker-kill: mosquitto killed; back in {f['params']['down']:.1f} s")
        time.sleep(f["params"]["down"])
        started = time.time()
        took = broker.start()
        f["result"]["started"] = started
        f["result"]["ready_s"] = took
        # Every client connected again: the hubs' metrics and the fusion service's station list say so.
        deadline = started + 60.0
        while time.time() < deadline and not self.stopping:
            if all(self.mqtt_connected(site) for site in SITES) and self.fusion_mqtt():
                f["result"]["clients_back_s"] = time.time() - started
                break
            time.sleep(0.5)
        self.say(f"broker-kill: broker ready in {took}, clients back in {f['result'].get('clients_back_s')} s")

    def mqtt_connected(self, site):
        status, body, _ = http_call(self.hub_ports[site], "/metrics", self.tokens[site], timeout=2.0)
        return status == 200 and metrics(body.decode()).get("ormelin_hub_mqtt_connected") == 1.0

    def fusion_mqtt(self):
        status, body, _ = http_call(self.fusion_port, "/api/stations", timeout=2.0)
        if status != 200:
            return False
        return json.loads(body).get("mqtt") == "connected"

    def fault_fusion_restart(self, f):
        fusion = self.procs["fusion"]
        rc = fusion.stop(signal.SIGTERM)
        f["result"]["stop_rc"] = rc
        f["result"]["stopped"] = time.time()
        f["result"]["ready_s"] = fusion.start()
        self.say(f"fusion-restart: stopped with status {rc}, ready again in {f['result']['ready_s']} s")

    def pick_label_event(self, site):
        status, body, _ = http_call(self.hub_ports[site], "/api/events?since=%s&limit=10000" % iso(self.started),
                                    self.tokens[site])
        if status != 200:
            return None
        events = [e for e in json.loads(body)["events"] if e.get("end")]
        stems = {}
        for e in events:
            if "clip" in e:
                stems[e["clip"]["stem"]] = stems.get(e["clip"]["stem"], 0) + 1
        own = [e for e in events if "clip" in e and stems[e["clip"]["stem"]] == 1]
        pool = own or events
        return pool[-1] if pool else None

    def write_label(self, site, event_id, label, note, record):
        """POSTs the label until the hub takes it (connection refused while it restarts), for up to 60 s."""
        body = json.dumps({"label": label, "note": note})
        record.update({"site": site, "event": event_id, "label": label, "note": note, "tries": 0})
        deadline = time.time() + 60.0
        while time.time() < deadline:
            record["tries"] += 1
            status, data, _ = http_call(self.hub_ports[site], f"/api/events/{event_id}/label", self.tokens[site],
                                        "POST", body, timeout=3.0)
            if status == 200:
                record["accepted"] = time.time()
                return
            record["last_answer"] = f"{status} {data[:120]!r}"
            if status is not None and status not in (500, 502, 503):
                return  # refused for good (404, 401, 400): a finding
            time.sleep(0.5)

    def fault_hub_kill(self, f):
        site = f["site"]
        hub = self.procs["hub-" + site]
        event = self.pick_label_event(site)
        hub.stop(signal.SIGKILL)
        killed = time.time()
        f["result"]["killed"] = killed
        writer = None
        if event is not None:
            record = {"written_from": killed}
            self.labels.append(record)
            label = self.rng.choice(["drone", "not_drone"])
            note = f"soak: written while hub {site} restarted"
            writer = threading.Thread(target=self.write_label, args=(site, event["id"], label, note, record))
            writer.start()
            f["result"]["label"] = record
        self.say(f"hub-kill: hub {site} killed; back in {f['params']['down']:.1f} s"
                 + (f", label on event {event['id']} being written" if event else ", no event to label yet"))
        time.sleep(f["params"]["down"])
        started = time.time()
        f["result"]["started"] = started
        f["result"]["ready_s"] = hub.start()
        linked = hub.wait_line("station connected to the result port", started, LIMITS["hub_station"])
        f["result"]["station_s"] = None if linked is None else linked - started
        if writer:
            writer.join(70)
        self.say(f"hub-kill: hub {site} ready in {f['result']['ready_s']} s, station linked in "
                 f"{f['result']['station_s']} s")

    def fault_outage(self, f):
        site = f["site"]
        array = self.procs["array-" + site]
        array.stop()
        f["result"]["stopped"] = time.time()
        self.say(f"outage: array {site} stopped for {f['until'] - f['at']:.0f} s")
        self.sleep_until(f["until"])
        started = time.time()
        f["result"]["started"] = started
        f["result"]["ready_s"] = array.start(self.array_argv(site))
        back = self.procs["station-" + site].wait_line(r"array .* is back", started, LIMITS["station_back"])
        f["result"]["station_back_s"] = None if back is None else back - started
        self.say(f"outage: array {site} back; its station took it in {f['result']['station_back_s']} s")

    def fault_loss(self, f):
        site = f["site"]
        array = self.procs["array-" + site]
        station = self.procs["station-" + site]
        f["result"]["restarts"] = []
        for extra in (LOSS_ARGS, []):
            if extra == []:
                self.sleep_until(f["until"])
            array.stop()
            started = time.time()
            ready = array.start(self.array_argv(site, extra))
            back = station.wait_line(r"array .* is back", started, LIMITS["station_back"])
            f["result"]["restarts"].append({"started": started, "ready_s": ready,
                                            "station_back_s": None if back is None else back - started})
            self.say(f"loss: array {site} restarted {'with' if extra else 'without'} datagram faults; station took "
                     f"it in {None if back is None else round(back - started, 1)} s")

    # ----- watching -----
    def poll_fusion(self):
        status, body, _ = http_call(self.fusion_port, "/api/tracks", timeout=3.0)
        fusion = self.procs["fusion"]
        life = len(fusion.incs)
        if status == 200:
            t = time.time()
            for tr in json.loads(body)["tracks"]:
                key = (life, tr["id"])
                rec = self.tracks.setdefault(key, {"kinds": [], "points": {}, "first_seen": t})
                rec["kinds"].append((t, tr["kind"]))
                rec["active"] = tr["active"]
                rec["last_seen"] = t
                for p in tr["points"]:
                    pt = unix(p["t"])
                    if pt not in rec["points"]:
                        rec["points"][pt] = tr["kind"]
        status, body, _ = http_call(self.fusion_port, "/api/stations", timeout=3.0)
        if status == 200:
            self.fusion_stations.append((time.time(), life, json.loads(body)))

    def poll_hubs(self):
        for site in SITES:
            status, body, took = http_call(self.hub_ports[site], "/metrics", self.tokens[site], timeout=3.0)
            self.hub_polls.append((time.time(), site, metrics(body.decode()) if status == 200 else None, took))

    def sample(self):
        t = time.time()
        for name, proc in self.procs.items():
            pid = proc.pid()
            if pid is None:
                continue
            try:
                with open(f"/proc/{pid}/status") as h:
                    status = h.read()
                rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
                anon = int(re.search(r"RssAnon:\s+(\d+)", status).group(1))
                threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
                fds = len(os.listdir(f"/proc/{pid}/fd"))
            except (OSError, AttributeError):
                continue
            self.samples.append((t, name, pid, rss, fds, threads, anon))
        for site in SITES:
            clips = os.path.join(self.clip_fs[site], "clips")
            sizes = {}
            try:
                for entry in os.scandir(clips):
                    stem, ext = os.path.splitext(entry.name)
                    if ext in (".flac", ".json") and not entry.name.startswith("."):
                        try:
                            sizes[stem] = sizes.get(stem, 0) + entry.stat().st_size
                        except OSError:
                            pass
            except OSError:
                continue
            self.clip_samples.append((t, site, sum(sizes.values()), max(sizes.values(), default=0)))

    def check_clips_of(self, index):
        """Once a presence is over (and its clips written), what each hub lists for it, clips included."""
        p = self.presences[index]
        out = {}
        for site in SITES:
            status, body, _ = http_call(self.hub_ports[site], "/api/events?since=%s&limit=10000" %
                                        iso(p["s"] - 120.0), self.tokens[site], timeout=5.0)
            out[site] = json.loads(body)["events"] if status == 200 else None
        self.clip_checks[index] = out

    # ----- the run -----
    def run(self):
        self.check_tools()
        if self.args.log_dir:
            self.log_dir = os.path.abspath(self.args.log_dir)
            os.makedirs(self.log_dir, exist_ok=True)
        else:
            self.log_dir = tempfile.mkdtemp(prefix="ormelin-soak-net.")
        base = self.pick_ports()
        launch = time.time() + 3.0
        self.make_schedule(launch)
        self.describe_world(base, launch)
        if self.machine:
            self.machine_arg = self.machine_path()
        self.started = launch
        if self.args.plan:
            self.print_plan()
            return 0
        load = os.getloadavg()
        self.say(f"soak --network: {self.minutes} min, seed {self.args.seed}, ports {base}.., logs in {self.log_dir}; "
                 f"load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
        self.stopping = False
        self.mount_clip_dirs()
        self.build_procs(base)
        self.print_plan()
        self.sleep_until(launch)
        self.started = time.time()
        ok = self.start_world()
        self.say("everything started" if ok else "the world did not start")
        end = self.started + self.run_s
        threads = []
        pending = list(self.faults)
        next_fusion = next_hubs = next_sample = time.time()
        checked = set()
        minute = 0
        while ok and time.time() < end:
            now = time.time()
            while pending and pending[0]["at"] <= now:
                f = pending.pop(0)
                th = threading.Thread(target=self.run_fault, args=(f,), daemon=True)
                th.start()
                threads.append(th)
            if now >= next_fusion:
                self.poll_fusion()
                next_fusion = now + 2.0
            if now >= next_hubs:
                self.poll_hubs()
                next_hubs = now + 5.0
            if now >= next_sample:
                self.sample()
                next_sample = now + 10.0
            for i, p in enumerate(self.presences):
                if i not in checked and now >= p["e"] + 25.0:
                    checked.add(i)
                    self.check_clips_of(i)
            if now - self.started >= 60.0 * (minute + 1):
                minute += 1
                self.progress(minute)
            time.sleep(0.25)
        for th in threads:
            th.join(90)
        self.sample()
        for i in range(len(self.presences)):
            if i not in checked:
                self.check_clips_of(i)
        self.finish()
        dump_truth(self)
        return self.report(ok)

    def progress(self, minute):
        last = {}
        for t, name, pid, rss, fds, threads, _ in self.samples:
            last[name] = (rss, fds, threads)
        parts = " ".join(f"{n}:{v[0] // 1024}M" for n, v in sorted(last.items()))
        load = os.getloadavg()[0]
        self.say(f"minute {minute}: load {load:.2f}; RSS {parts}")

    def finish(self):
        self.stopping = True
        self.final = {"events": {}, "labels": {}, "export": {}, "api": {}}
        for site in SITES:
            status, body, _ = http_call(self.hub_ports[site], "/api/events?since=%s&limit=10000" % iso(self.started),
                                        self.tokens[site], timeout=5.0)
            self.final["api"][site] = json.loads(body)["events"] if status == 200 else None
        order = ["fusion"] + ["hub-" + s for s in SITES] + ["station-" + s for s in SITES] + \
                ["array-" + s for s in SITES] + ["c2", "broker"]
        self.final_stop = {}
        for name in order:
            proc = self.procs[name]
            if proc.alive():
                rc = proc.stop(signal.SIGTERM)
                # c2_listen, a test tool, has no handler of its own: SIGTERM's default end is its clean stop.
                self.final_stop[name] = 0 if name == "c2" and rc == -signal.SIGTERM else rc
        hub_program = os.path.join(self.build, "tools", "hub", "ormelin_hub")
        for site in SITES:
            db = self.plan_procs["hub-" + site]["argv"][self.plan_procs["hub-" + site]["argv"].index("--db") + 1]
            try:
                con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
                self.final["events"][site] = con.execute(
                    "SELECT id, start_ms, end_ms, closed, peak_level, clip_stem FROM events ORDER BY id").fetchall()
                self.final["labels"][site] = con.execute(
                    "SELECT event_id, label, note FROM labels ORDER BY event_id").fetchall()
                con.close()
            except sqlite3.Error as e:
                self.note(f"cannot read {db}: {e}")
                self.final["events"][site] = []
                self.final["labels"][site] = []
            out = os.path.join(self.log_dir, f"export-{site}")
            r = subprocess.run([hub_program, "--export-labels", out, "--clips", os.path.join(self.clip_fs[site], "clips"),
                                "--db", db], capture_output=True, text=True)
            rows = []
            manifest = os.path.join(out, "manifest.tsv")
            if r.returncode == 0 and os.path.exists(manifest):
                with open(manifest) as h:
                    next(h)
                    for line in h:
                        cols = line.rstrip("\n").split("\t")
                        rows.append({"file": cols[0], "label": cols[1], "note": cols[2], "event": cols[3],
                                     "stem": cols[4]})
            self.final["export"][site] = {"rc": r.returncode, "rows": rows, "out": (r.stdout + r.stderr).strip()}
            # The sidecars outlive the clip filesystem, for a look afterwards.
            keep = os.path.join(self.log_dir, f"clips-{site}")
            os.makedirs(keep, exist_ok=True)
            clips = os.path.join(self.clip_fs[site], "clips")
            for entry in os.listdir(clips) if os.path.isdir(clips) else []:
                if entry.endswith(".json") and not entry.startswith("."):
                    shutil.copy(os.path.join(clips, entry), keep)
        self.unmount()

    # ----- the plan and the report -----
    # Interval sets: sorted lists of (start, end).
    @staticmethod
    def merge(intervals):
        out = []
        for a, b in sorted(intervals):
            if b <= a:
                continue
            if out and a <= out[-1][1]:
                out[-1] = (out[-1][0], max(out[-1][1], b))
            else:
                out.append((a, b))
        return out

    @staticmethod
    def covered(intervals, a, b):
        return sum(overlap(x, y, a, b) for x, y in intervals)

    @staticmethod
    def inside(intervals, t):
        return any(x <= t < y for x, y in intervals)

    def array_down(self, site):
        """When the station had no sound from its array: from 2 s before its "lost" line to its "is back" line."""
        out, lost = [], None
        for t, _, text in self.procs["station-" + site].lines:
            if lost is None and re.match(r"^array \S+ lost: (?!retrying)", text):
                lost = t - 2.0
            elif lost is not None and re.match(r"^array \S+ is back", text):
                out.append((lost, t))
                lost = None
        if lost is not None:
            out.append((lost, self.end))
        return self.merge(out)

    def hub_down(self, site):
        """From a hub's end to its next life's link with the station."""
        hub = self.procs["hub-" + site]
        out = []
        for k, inc in enumerate(hub.incs[:-1]):
            nxt = hub.incs[k + 1]
            linked = hub.find("station connected to the result port", nxt["start"], k + 1)
            out.append((inc["end"] or nxt["start"], linked or self.end))
        return out

    def clock_windows(self, site):
        out = []
        for f in self.faults:
            r = f["result"]
            if f["kind"] == "clock" and f["site"] == site and "stepped" in r:
                out.append((r["stepped"], r.get("returned", self.end) + 2.0))
        return out

    def global_down(self):
        out = []
        for f in self.faults:
            r = f["result"]
            if f["kind"] == "broker-kill" and "killed" in r:
                back = r.get("clients_back_s")
                out.append((r["killed"], r["started"] + (back if back is not None else 60.0)))
            if f["kind"] == "fusion-restart" and "stopped" in r:
                out.append((r["stopped"] - 0.5, r["stopped"] + (r.get("ready_s") or 10.0) + 1.0))
        return self.merge(out)

    def feeding(self):
        """Per site, when its bearings could reach the fusion service's engine."""
        self.down_array = {site: self.array_down(site) for site in SITES}
        self.down_hub = {site: self.hub_down(site) for site in SITES}
        out = {}
        for site in SITES:
            # Detection starts afresh after an array's return (its first bearings come 2-10 s later) and after a
            # reload (0-4 s): no bearings meanwhile.
            warm = []
            for t, _, text in self.procs["station-" + site].lines:
                if re.match(r"^array \S+ is back", text):
                    warm.append((t, t + 8.0))
                elif text.startswith("reloaded settings"):
                    warm.append((t, t + 3.0))
            out[site] = self.merge(self.down_array[site] + self.down_hub[site] + self.clock_windows(site) + warm)
        return out

    def fusable(self, a, b, feed_down, global_down):
        """Seconds of [a, b] with two or more stations feeding, and the longest stretch; the gaps of 6 s or more."""
        step = 0.25
        good, run, best, gaps, gap = 0.0, 0.0, 0.0, 0, 0.0
        t = a
        while t < b:
            ok = not self.inside(global_down, t) and sum(not self.inside(feed_down[s], t) for s in SITES) >= 2
            if ok:
                if gap >= 6.0 and good > 0.0:
                    gaps += 1  # a gap after fused time: the track of before may have ended
                good += step
                run += step
                best = max(best, run)
                gap = 0.0
            else:
                run = 0.0
                gap += step
            t += step
        return good, best, gaps

    def air_points(self):
        out = {}
        for key, rec in self.tracks.items():
            pts = sorted(t for t, kind in rec["points"].items() if kind == "air")
            if pts:
                out[key] = pts
        return out

    def true_time(self, site, t):
        """A time the hub stamped, on the real clock: while its clock was stepped, and until real time caught up
        with the last stepped stamp (the hub's events never go back in time), its stamps are CLOCK_STEP_S ahead."""
        for a, b in self.clock_windows(site):
            if a + CLOCK_STEP_S - 1.0 <= t <= b + CLOCK_STEP_S + 1.0:
                return t - CLOCK_STEP_S
        return t

    def events_of(self, events, p, site, start_of, end_of):
        """The events of `events` that belong to presence `p`: overlapping it (2 s before, 12 s after), on the real
        clock."""
        a, b = p["s"] - 2.0, p["e"] + 12.0
        out = []
        for e in events:
            s0 = self.true_time(site, start_of(e))
            s1 = end_of(e)
            s1 = s0 if s1 is None else self.true_time(site, s1)
            if s1 >= a and s0 <= b:
                out.append(e)
        return out

    def report(self, ok):
        self.end = self.started + self.run_s
        checks = []

        def check(group, what, passed, detail=""):
            checks.append((group, what, bool(passed), detail))

        R = self.rel
        lines = []

        def out(text=""):
            lines.append(text)

        self.pending_fails = []
        self.clip_events_checked = 0
        if not ok:
            check("processes", "the world started", False, "see the logs")
        feed_down = self.feeding()
        global_down = self.global_down()
        air = self.air_points()

        # ---- processes ----
        check("processes", "none ended by itself", not self.deaths,
              "; ".join(f"{n} at {R(t):.0f} s status {rc}" for n, t, rc in self.deaths))
        bad_stop = {n: rc for n, rc in getattr(self, "final_stop", {}).items() if rc != 0}
        check("processes", "each stopped cleanly at the end", not bad_stop,
              ", ".join(f"{n} status {rc}" for n, rc in bad_stop.items()))
        late = [p.name for p in self.procs.values() for inc in p.incs if inc.get("late")]
        check("processes", f"each stopped within {LIMITS['stop']:.0f} s when asked", not late, ", ".join(late))

        # ---- faults ----
        out("faults (seconds from the start; limits in brackets):")
        fault_rows = []
        for f in self.faults:
            r = f["result"]
            kind, site = f["kind"], f["site"] or ""
            at = R(f["at"])
            verdict, text = True, ""
            if "error" in r:
                verdict, text = False, "went wrong: " + r["error"]
            elif kind == "clock":
                verdict, text = self.check_clock(f)
            elif kind == "disk-full":
                verdict, text = self.check_disk(f)
            elif kind == "reload":
                verdict, text = self.check_reload(f)
            elif kind == "slow-viewer":
                verdict, text = self.check_viewer(f)
            elif kind == "broker-kill":
                ready, back = r.get("ready_s"), r.get("clients_back_s")
                verdict = ready is not None and ready <= LIMITS["broker"] and back is not None and \
                    back <= LIMITS["mqtt_back"]
                text = f"down {f['params']['down']:.1f} s; port in {fmt(ready)} s [{LIMITS['broker']:.0f}], " \
                       f"hubs and fusion reconnected in {fmt(back)} s [{LIMITS['mqtt_back']:.0f}]"
            elif kind == "fusion-restart":
                reg = [t for t in self.c2["registrations"] if r.get("stopped", 0) <= t <= r.get("stopped", 0) + 15]
                ready = r.get("ready_s")
                verdict = r.get("stop_rc") == 0 and ready is not None and ready <= LIMITS["fusion"] and bool(reg)
                text = f"stopped with status {r.get('stop_rc')}, HTTP in {fmt(ready)} s [{LIMITS['fusion']:.0f}], " \
                       f"SAPIENT registration {'again' if reg else 'MISSING'}"
            elif kind == "hub-kill":
                verdict, text = self.check_hub_kill(f)
            elif kind == "outage":
                ready, back = r.get("ready_s"), r.get("station_back_s")
                verdict = ready is not None and ready <= LIMITS["array"] and back is not None and \
                    back <= LIMITS["station_back"]
                text = f"{f['until'] - f['at']:.0f} s; array in {fmt(ready)} s [{LIMITS['array']:.0f}], " \
                       f"station back {fmt(back)} s after [{LIMITS['station_back']:.0f}]"
            elif kind == "loss":
                rs = r.get("restarts", [])
                verdict = len(rs) == 2 and all(x["ready_s"] is not None and x["ready_s"] <= LIMITS["array"] and
                                               x["station_back_s"] is not None and
                                               x["station_back_s"] <= LIMITS["station_back"] for x in rs)
                text = f"{f['until'] - f['at']:.0f} s with {' '.join(LOSS_ARGS)}; station back " + \
                       ", ".join(f"{fmt(x['station_back_s'])} s" for x in rs) + \
                       f" after each restart [{LIMITS['station_back']:.0f}]"
            lines_text, lines_ok = self.fault_lines(f)
            verdict_all = verdict and lines_ok
            fault_rows.append((kind, site, at, verdict_all, text + ("; " + lines_text if lines_text else "")))
            check("faults", f"{kind} {site} at {at:.0f} s".replace("  ", " "), verdict, text)
            if not lines_ok:
                check("logs", f"lines of {kind} {site} at {at:.0f} s".replace("  ", " "), False, lines_text)
        for kind, site, at, verdict, text in fault_rows:
            out(f"  {kind:15} {site:6} {at:6.0f}  {'ok  ' if verdict else 'FAIL'}  {text}")
        missing = sorted({"outage", "loss", "broker-kill", "hub-kill", "fusion-restart", "reload", "disk-full",
                          "clock", "slow-viewer"} - {f["kind"] for f in self.faults})
        if self.disk_full_note:
            missing.append("disk-full (" + self.disk_full_note + ")")
        out("  not in this run: " + (", ".join(missing) if missing else "none (every kind ran at least once)"))

        # ---- presences: events, clips, tracks ----
        out()
        out("drone presences (seconds from the start): events in each hub's database (clips with them), fusion air "
            "tracks")
        out(f"  {'presence':>15} " + " ".join(f"{s:>18}" for s in SITES) + "   fusion")
        api_final = self.final["api"]
        for i, p in enumerate(self.presences):
            cells = []
            for site in SITES:
                heard = (p["e"] - p["s"]) - self.covered(self.down_array[site], p["s"] + 1.0, p["e"] + 1.0)
                db = self.final["events"].get(site) or []
                evs = self.events_of(db, p, site, lambda e: e[1] / 1000.0,
                                     lambda e: e[2] / 1000.0 if e[2] is not None else None)
                expected = heard >= 15.0
                if expected:
                    check("events", f"presence {i + 1} ({R(p['s']):.0f}..{R(p['e']):.0f} s) in hub {site}", evs,
                          f"no event, though station {site} heard the drone for {heard:.0f} s")
                clip_text = self.check_presence_clips(i, p, site)
                cells.append((f"{len(evs)} ev" if evs else ("none!" if expected else "-")) + clip_text)
            good, best, gaps = self.fusable(p["s"] + 1.0, p["e"] + 1.0, feed_down, global_down)
            keys = [k for k, pts in air.items() if any(p["s"] <= t <= p["e"] + 2.0 for t in pts)]
            restarts = sum(1 for f in self.faults if f["kind"] in ("fusion-restart", "broker-kill") and
                           p["s"] - 5.0 <= f["at"] <= p["e"])
            allowed = 1 + restarts + gaps
            need = best >= 15.0 and good >= 20.0
            if need:
                check("fusion", f"presence {i + 1} has an air track", keys,
                      f"two stations fed the fusion for {good:.0f} s (longest {best:.0f} s), no air track")
            check("fusion", f"presence {i + 1}'s air tracks do not churn", len(keys) <= allowed,
                  f"{len(keys)} air tracks, at most {allowed} (1 + {restarts} restarts + {gaps} gaps)")
            cells.append(f"{len(keys)} track{'s' if len(keys) != 1 else ''} (<= {allowed}"
                         f"{', >= 1' if need else ''})")
            out(f"  {R(p['s']):6.0f}..{R(p['e']):6.0f} " + " ".join(f"{c:>18}" for c in cells[:3]) + "   " + cells[3])
        # No air track update while the drone is away: from 3 s after it left until it came back.
        for a in self.absences:
            lo, hi = a["s"] + 3.0, a["e"] - 1.0
            if a["s"] <= self.started + 1.0:
                lo = self.started
            bad = sorted({k for k, pts in air.items() if any(lo < t < hi for t in pts)})
            check("fusion", f"no air track while the drone is absent {R(a['s']):.0f}..{R(a['e']):.0f} s", not bad,
                  ", ".join(f"track {k[1]} of fusion life {k[0]}" for k in bad))
        ground = sorted(k for k, rec in self.tracks.items() if any(kind == "ground" for kind in rec["points"].values()))
        if self.machine:
            in_window = [k for k in ground if any(kind == "ground" and self.machine["s"] - 2 <= t <= self.machine["e"] + 12
                                                  for t, kind in self.tracks[k]["points"].items())]
            out(f"  ground machine {R(self.machine['s']):.0f}..{R(self.machine['e']):.0f} s: "
                f"{len(in_window)} ground track(s)")

        # ---- labels ----
        out()
        for rec in self.labels:
            site = rec["site"]
            db = {(e, l, n) for e, l, n in self.final["labels"].get(site, [])}
            taken = "accepted" in rec
            kept = (rec["event"], rec["label"], rec["note"]) in db
            check("labels", f"label on hub {site}'s event {rec['event']} survives", taken and kept,
                  f"{'taken' if taken else 'NOT taken (' + rec.get('last_answer', '') + ')'} after {rec['tries']} "
                  f"tries; {'in' if kept else 'NOT in'} the database at the end")
            out(f"label on hub {site} event {rec['event']} ({rec['label']}): {rec['tries']} tries, "
                f"{'taken ' + format(rec['accepted'] - rec['written_from'], '.1f') + ' s after the kill' if taken else 'not taken'}"
                f", {'kept' if kept else 'LOST'}")
        for site in SITES:
            exp = self.final["export"].get(site)
            if exp is None:
                continue
            labels = self.final["labels"].get(site, [])
            listing = api_final.get(site) or []
            stems = {}
            for e in listing:
                if "clip" in e:
                    stems[e["clip"]["stem"]] = stems.get(e["clip"]["stem"], 0) + 1
            by_id = {e["id"]: e for e in listing}
            expected = set()
            for event, label, note in labels:
                e = by_id.get(event)
                if label in ("drone", "not_drone") and e and "clip" in e and stems[e["clip"]["stem"]] == 1:
                    expected.add((str(event), label, note))
            got = {(r["event"], r["label"], r["note"]) for r in exp["rows"] if r["label"] != "site"}
            if labels or exp["rows"]:
                check("labels", f"hub {site}'s export matches its database", exp["rc"] == 0 and got == expected,
                      f"exported {sorted(got)}, database {sorted(expected)}; {exp['out'][:200]}")

        # ---- resources ----
        out()
        out(f"resources: each life from {self.settle_s / 60:.0f} min after it started to the end (lives shorter than "
            f"that plus 2 min are too young to judge): RSS at both ends, the rise of its highest value from the first "
            f"half to the second, its least-squares trend over the stretch (20 min or more), the trend of its "
            f"anonymous part in kB per hour, file descriptors and threads at both ends, most lines in a minute")
        out(f"  {'process':15} {'life':>4} {'from':>6} {'RSS kB':>16} {'rise':>7} {'trend':>7} {'anon/h':>8} {'fds':>7} "
            f"{'threads':>8}  lines/min")
        per_life = {}
        for t, name, pid, rss, fds, thr, anon in self.samples:
            per_life.setdefault((name, pid), []).append((t, rss, fds, thr, anon))
        for name, proc in self.procs.items():
            for k, inc in enumerate(proc.incs):
                smp = per_life.get((name, inc["pid"]), [])
                settle_at = inc["start"] + self.settle_s
                after = [x for x in smp if x[0] >= settle_at]
                maxmin = self.lines_per_minute(proc, k)
                if not after or after[-1][0] - after[0][0] < 110.0:
                    if smp:
                        out(f"  {name:15} {k + 1:4} {'young':>6} {smp[0][1]:>7}..{smp[-1][1]:<8} {'':>7} {'':>8} "
                            f"{'':>8} {smp[-1][2]:>7} {smp[-1][3]:>8}  {maxmin}")
                    continue
                first, last = after[0], after[-1]
                # Two readings of growth, the larger counts. The rise of the ceiling: the highest RSS of the second
                # half of the stretch less that of the first (a reload or an array's return rebuilds the station's
                # engines, and its level moves in a band of a few hundred kB; a leak lifts the band's top, the
                # wandering does not). And for stretches of 20 minutes or more, the least-squares trend over the
                # stretch, which a steady leak shows in full where the ceiling shows about half of it.
                half = len(after) // 2
                top1 = max(x[1] for x in after[:half])
                top2 = max(x[1] for x in after[half:])
                rise = top2 - top1
                span_h = (last[0] - first[0]) / 3600.0
                slope, anon_slope = trend(after, 1), trend(after, 4)
                drift = None if slope is None else round(slope * span_h)
                growth = max(rise, drift if drift is not None else rise)
                fd_ok = last[2] <= first[2] + 2
                thr_ok = last[3] <= first[3] + 2
                out(f"  {name:15} {k + 1:4} {R(first[0]):6.0f} {first[1]:>7}..{last[1]:<8} {rise:>+7} "
                    f"{'' if drift is None else f'{drift:+d}':>7} {'' if anon_slope is None else f'{anon_slope:+.0f}':>8} "
                    f"{first[2]:>3}..{last[2]:<3} {first[3]:>3}..{last[3]:<4}  {maxmin}")
                limit = RSS_GROWTH_KB if not self.short else RSS_GROWTH_SHORT_KB
                if growth >= limit:
                    check("resources", f"{name}'s RSS flat", False,
                          f"{growth:+d} kB from {R(first[0]):.0f} s to {R(last[0]):.0f} s (limit {limit}): highest RSS "
                          f"{rise:+d} kB from the first half to the second"
                          + ("" if drift is None else f", trend {drift:+d} kB over the stretch"))
                if not fd_ok or not thr_ok:
                    check("resources", f"{name}'s file descriptors and threads flat", False,
                          f"fds {first[2]} -> {last[2]}, threads {first[3]} -> {last[3]}")
        quota = CLIP_QUOTA_MB * 1024 * 1024
        for site in SITES:
            smp = [(t, b, big) for t, s2, b, big in self.clip_samples if s2 == site]
            over = [(t, b, big) for t, b, big in smp if b > quota + big]
            most = max((b for _, b, _ in smp), default=0)
            out(f"  clips of {site}: at most {most / 1048576:.1f} MiB (quota {CLIP_QUOTA_MB} MiB)")
            if over:
                check("resources", f"{site}'s clips within their quota", False,
                      f"{over[0][1] / 1048576:.1f} MiB at {R(over[0][0]):.0f} s")

        # ---- logs ----
        storms = self.storms()
        for name, minute, n, allowed in storms:
            check("logs", f"{name} minute {minute + 1}", False, f"{n} lines (at most {allowed})")

        for group, what, detail in self.pending_fails:
            check(group, what, False, detail)
        check("events", f"the {self.clip_events_checked} events of the presences have their clips (or an excuse)",
              not any(g == "events" and "has its clip" in w for g, w, _ in self.pending_fails))

        # ---- verdict ----
        out()
        groups = ["processes", "faults", "events", "fusion", "labels", "resources", "logs"]
        failed = [c for c in checks if not c[2]]
        for g in groups:
            ran = [c for c in checks if c[0] == g]
            bad = [c for c in ran if not c[2]]
            out(f"{g:10} {'FAIL' if bad else 'PASS'}" + (f"  ({len(ran)} checked)" if ran else ""))
            for c in bad:
                out(f"    {c[1]}: {c[3]}")
        load = os.getloadavg()
        out(f"load average at the end: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; logs in {self.log_dir}")
        out("verdict: " + ("PASS" if not failed and ok else "FAIL"))
        text = "\n".join(lines)
        print(text)
        with open(os.path.join(self.log_dir, "table.txt"), "w") as h:
            h.write(text + "\n")
        return 0 if not failed and ok else 1

    # ---- per fault ----
    def check_clock(self, f):
        r = f["result"]
        a, b = r.get("stepped"), r.get("returned")
        if a is None or b is None:
            return False, "did not run to its end"
        site = f["site"]
        heard = any(overlap(p["s"], p["e"], a + 2.0, b) > 3.0 for p in self.presences)
        named = [t for t, life, doc in self.fusion_stations if a + 2.0 <= t <= b for st in doc["stations"]
                 if st["id"] == site and (st.get("problem") or "").startswith("its bearings are stamped")]
        used_at_return = None
        for t, life, doc in self.fusion_stations:
            if t <= b:
                for st in doc["stations"]:
                    if st["id"] == site:
                        used_at_return = (life, st.get("bearings_used", 0))
        # Taken back: bearings used again once the drone is heard after the return.
        nxt = min([max(b + 2.0, p["s"]) for p in self.presences if p["e"] > b + 5.0], default=None)
        taken = None
        if nxt is not None:
            for t, life, doc in self.fusion_stations:
                if nxt <= t <= nxt + 40.0:
                    for st in doc["stations"]:
                        if st["id"] == site and not st.get("problem") and (
                                used_at_return is None or life != used_at_return[0] or
                                st.get("bearings_used", 0) > used_at_return[1]):
                            taken = t
                            break
                if taken:
                    break
        ok = (named or not heard) and (taken is not None or nxt is None)
        return ok, (f"{CLOCK_STEP_S} s ahead for {b - a:.0f} s: fusion "
                    f"{'named it' if named else ('did NOT name it' if heard else 'heard nothing meanwhile')}, "
                    + (f"used its bearings again {taken - nxt:.0f} s after the drone was heard [40]" if taken else
                       ("no presence after it" if nxt is None else "did NOT use its bearings again")))

    def check_disk(self, f):
        r = f["result"]
        if "skipped" in r:
            return True, r["skipped"]
        a, b = r.get("filled"), r.get("freed")
        if a is None or b is None:
            return False, "did not run to its end"
        st = self.procs["station-" + f["site"]]
        said = [t for t, text in st.lines_between(a - 1.0, b + RECORDER_PAUSE_S + 5.0)
                if text.startswith("clips: cannot write")]
        again = st.find(r"^clips: writing .* again", b)
        busy = any(overlap(p["s"], p["e"] + 7.0, a, b) > 0 for p in self.presences)
        ok = len(said) <= 1 and (len(said) == 1 or not busy)
        return ok, (f"{b - a:.0f} s full; the station said so in {len(said)} line(s)"
                    + (" [1]" if busy else " [0 or 1: no clip was being written]")
                    + (f", wrote clips again {again - b:.0f} s after it was freed" if again else
                       ", no clip written after it yet"))

    def check_reload(self, f):
        phases = f["result"].get("phases", [])
        want = {"good": r"^reloaded settings", "broken": r"^reload refused"}
        good = len(phases) == 3 and all(ph["answer"] is not None and re.match(want[ph["phase"]], ph["line"] or "")
                                        for ph in phases)
        st = self.procs["station-" + f["site"]]
        n = sum(1 for t, text in st.lines_between(f["at"] - 1.0, f["until"] + 10.0)
                if re.match(r"^(reloaded settings|reload refused)", text))
        alive = all(name != st.name for name, _, _ in self.deaths)
        return good and n == 3 and alive, ("good, broken, good: " + ", ".join(
            (f"{ph['phase']} {'taken' if (ph['line'] or '').startswith('reloaded') else 'refused' if ph['line'] else 'NO ANSWER'}"
             f" in {ph['answer'] - ph['t']:.1f} s" if ph["answer"] else f"{ph['phase']} NO ANSWER") for ph in phases)
            + f"; {n} line(s) [3]")

    def check_viewer(self, f):
        r = f["result"]
        site = f["site"]
        if "stalled" not in r:
            return False, "the viewer did not get going: " + str(r)
        a, b = r["stalled"], r["closed"]
        polls = [(t, m, took) for t, s2, m, took in self.hub_polls if s2 == site and a <= t <= b]
        down = self.down_hub[site]
        answered = [x for x in polls if x[1] is not None]
        slow = max((took for _, _, took in answered), default=0.0)
        lost = [t for t, m, _ in polls if m is None and not self.inside(down, t)]
        msgs = [m.get("ormelin_hub_messages_total", 0) for _, m, _ in answered]
        flowing = len(msgs) < 2 or msgs[-1] > msgs[0] or any(overlap(x, y, a, b) > 0 for x, y in down)
        # The hub drops a viewer once a write has waited its 5 s time-out: its live-stream count falls to 0.
        dropped = next((t for t, m, _ in answered if t >= a + 5.0 and m.get("ormelin_hub_live_clients") == 0), None)
        restarted = any(overlap(x, y, a, b) > 0 for x, y in down)
        later = [m.get("ormelin_hub_live_clients") for t, s2, m, _ in self.hub_polls
                 if s2 == site and m is not None and b + 8.0 <= t <= b + 30.0]
        released = not later or later[0] == 0
        ok = not lost and slow < 2.0 and flowing and released and (dropped is not None or restarted)
        return ok, (f"read {r.get('bytes', 0)} bytes slowly, then stalled {b - a:.0f} s: hub answered its API in at "
                    f"most {slow:.2f} s [2] ({len(lost)} unanswered), results kept coming: {'yes' if flowing else 'NO'}, "
                    + (f"stalled viewer dropped by the hub within {dropped - a:.0f} s" if dropped else
                       "stalled viewer still held") + f", live streams afterwards: {later[0] if later else '?'}")

    def check_hub_kill(self, f):
        r = f["result"]
        ready, linked = r.get("ready_s"), r.get("station_s")
        ok = ready is not None and ready <= LIMITS["hub"] and linked is not None and linked <= LIMITS["hub_station"]
        text = f"down {f['params']['down']:.1f} s; dashboard in {fmt(ready)} s [{LIMITS['hub']:.0f}], station " \
               f"linked in {fmt(linked)} s [{LIMITS['hub_station']:.0f}]"
        label = r.get("label")
        if label:
            took = label["accepted"] - r["started"] if "accepted" in label else None
            ok = ok and took is not None and took <= LIMITS["label"]
            text += f"; label taken {fmt(took)} s after its return [{LIMITS['label']:.0f}], {label['tries']} tries"
        return ok, text

    def check_presence_clips(self, i, p, site):
        """' k/n clips' for the presence's events as the hub listed them just after it; failures become checks."""
        listing = self.clip_checks.get(i, {}).get(site)
        R = self.rel
        if listing is None:
            self.check_fail("events", f"presence {i + 1}'s events in hub {site}", "the hub's API did not answer")
            return " ?"
        evs = self.events_of(listing, p, site, lambda e: unix(e["start"]),
                             lambda e: unix(e["end"]) if e.get("end") else None)
        said = []
        for f in self.faults:
            if f["kind"] == "disk-full" and f["site"] == site and "filled" in f["result"]:
                st = self.procs["station-" + site]
                said += [t for t, text in st.lines_between(f["result"]["filled"] - 1.0,
                                                           f["result"].get("freed", self.end) + RECORDER_PAUSE_S)
                         if text.startswith("clips: cannot write")]
        clocks = self.clock_windows(site)
        with_clip, excused, missing = 0, 0, []
        for e in evs:
            s0 = unix(e["start"])
            s1 = unix(e["end"]) if e.get("end") else None
            if "clip" in e:
                with_clip += 1
            elif s1 is not None and any(s0 <= c + RECORDER_PAUSE_S + 5.0 and s1 >= c - 10.0 for c in said):
                excused += 1
            elif any(overlap(s0, (s1 or s0) + 0.1, a - 5.0, b + CLOCK_STEP_S + 5.0) > 0 for a, b in clocks):
                excused += 1
            else:
                missing.append(e)
        for e in missing:
            self.check_fail("events", f"hub {site}'s event {e['id']} ({R(unix(e['start'])):.0f} s) has its clip",
                            "still open when checked" if not e.get("end") else "no clip")
        self.clip_events_checked += len(evs)
        return f" {with_clip}/{len(evs)} clip" + (f" +{excused}x" if excused else "")

    def check_fail(self, group, what, detail):
        self.pending_fails.append((group, what, detail))

    def fault_lines(self, f):
        """Lines the hit program (one that stays up) printed in the fault's window: a line for the fault and one for
        the recovery; an outage may add one reminder per 30 s."""
        r = f["result"]
        kind, site = f["kind"], f["site"]
        watch = []  # (process, a, b, limit)
        if kind in ("outage",) and "stopped" in r and "started" in r:
            back = r["started"] + (r.get("station_back_s") or LIMITS["station_back"])
            watch.append(("station-" + site, r["stopped"], back + 1.0, 2 + int((back - r["stopped"]) // 30)))
        elif kind == "loss":
            for x in r.get("restarts", []):
                back = x["started"] + (x["station_back_s"] or LIMITS["station_back"])
                watch.append(("station-" + site, x["started"] - 0.5, back + 1.0, 2))
        elif kind == "hub-kill" and "killed" in r:
            linked = r["started"] + (r.get("station_s") or LIMITS["hub_station"])
            watch.append(("station-" + site, r["killed"], linked + 1.0, 2))
        elif kind == "broker-kill" and "started" in r:
            back = r["started"] + (r.get("clients_back_s") or LIMITS["mqtt_back"])
            for s2 in SITES:
                watch.append(("hub-" + s2, r["killed"], back + 1.0, 2))
            watch.append(("fusion", r["killed"], back + 1.0, 2))
        elif kind == "clock" and "returned" in r:
            watch.append(("hub-" + site, r["stepped"], r["returned"] + 20.0, 2))
            watch.append(("fusion", r["stepped"], r["returned"] + 20.0, 2))
        elif kind == "disk-full" and "freed" in r:
            watch.append(("station-" + site, r["filled"], r["freed"] + RECORDER_PAUSE_S, 2))
        elif kind == "slow-viewer" and "closed" in r:
            watch.append(("hub-" + site, r["connected"], r["closed"] + 5.0, 2))
        elif kind == "reload":
            watch.append(("station-" + site, f["at"] - 0.5, f["until"] + 10.0, 3))
        texts, ok = [], True
        mine = OWN_LINES.get(kind)
        for name, a, b, limit in watch:
            got = []
            for t, text in self.procs[name].own_lines_between(a, b):
                if self.routine(name, text):
                    continue
                # A line that another kind of fault says is its own (a clip line in an outage's window): counted
                # there. An unknown line counts here, with one allowance per other fault on this program meanwhile.
                if any(re.search(rx, text) for k, rx in OWN_LINES.items() if rx != mine):
                    continue
                got.append(text)
            limit += 2 * sum(1 for g in self.faults if g is not f and g["kind"] != kind and name in self.hit(g) and
                             overlap(g["at"] - 1.0, g["until"] + 40.0, a, b) > 0)
            # The fusion service's count of the track messages it could not send during a broker outage is its
            # own line after "connected", by design: part of the recovery.
            if kind == "broker-kill" and name == "fusion":
                limit += sum(1 for text in got if "track messages made while it was away were not sent" in text)
            if len(got) > limit:
                ok = False
                texts.append(f"{name} printed {len(got)} lines [{limit}]: " + " | ".join(x[:90] for x in got))
            elif got:
                texts.append(f"{name} {len(got)} line(s)")
        return ", ".join(texts), ok

    @staticmethod
    def routine(name, text):
        """Lines that are not about a fault: the station's minute status, its own set-up chatter, blank lines."""
        if not text.strip():
            return True
        if name.startswith("station-"):
            return bool(RTSP_CHATTER.match(text) or text.startswith("status: ") or
                        text in ("new tcp conn", "tcp conn closed", "Server listening..", "Socket successfully binded..",
                                 "Tcp-Senders created"))
        return False

    def lines_per_minute(self, proc, life):
        if proc.name in ("c2",) or proc.name.startswith("array-") or proc.name == "broker":
            return "-"
        inc = proc.incs[life]
        counts = {}
        for t, i, text in proc.lines:
            if i == life and t >= inc["start"] + 5.0 and not self.routine(proc.name, text):
                m = int((t - self.started) // 60)
                counts[m] = counts.get(m, 0) + 1
        return f"{max(counts.values(), default=0)}"

    @staticmethod
    def hit(f):
        """The programs of the network a fault makes speak."""
        names = {"clock": ["hub-%s", "fusion"], "disk-full": ["station-%s"], "reload": ["station-%s"],
                 "slow-viewer": ["hub-%s"], "broker-kill": ["hub-west", "hub-north", "hub-east", "fusion"],
                 "fusion-restart": ["fusion"], "hub-kill": ["hub-%s", "station-%s"],
                 "outage": ["station-%s"], "loss": ["station-%s"]}[f["kind"]]
        return [n % f["site"] if "%s" in n else n for n in names]

    def storms(self):
        """Minutes in which a program of the network printed more than its share (test tools and the broker apart;
        each life's first 5 s are its start-up)."""
        out = []
        touch = {}
        for f in self.faults:
            for n in self.hit(f):
                for m in range(int((f["at"] - self.started) // 60), int((f["until"] + 40.0 - self.started) // 60) + 1):
                    touch[(n, m)] = touch.get((n, m), 0) + 2
        for name, proc in self.procs.items():
            if name in ("c2", "broker") or name.startswith("array-"):
                continue
            counts = {}
            for t, text in proc.own_lines_between(0.0, float("inf")):
                if not self.routine(name, text):
                    m = int((t - self.started) // 60)
                    counts[m] = counts.get(m, 0) + 1
            for m, n in sorted(counts.items()):
                allowed = LOG_LINES_PER_MINUTE + LOG_LINES_PER_FAULT_MINUTE * touch.get((name, m), 0) // 2
                if n > allowed:
                    out.append((name, m, n, allowed))
        return out

    def print_plan(self):
        print("plan (seconds from the start):")
        for p in self.presences:
            print(f"  drone present {self.rel(p['s']):6.1f} .. {self.rel(p['e']):6.1f}  (group {p['group']})")
        if self.machine:
            print(f"  ground machine {self.rel(self.machine['s']):5.1f} .. {self.rel(self.machine['e']):6.1f}")
        for f in self.faults:
            extra = " ".join(f"{k}={v:.1f}" for k, v in f["params"].items())
            span = f" .. {self.rel(f['until']):6.1f}" if f["until"] != f["at"] else ""
            print(f"  {f['kind']:15} {f['site'] or '':6} {self.rel(f['at']):6.1f}{span} {extra}")
        sys.stdout.flush()


def trend(samples, column):
    """Least-squares slope of samples[i][column] in kB per hour over stretches of 20 minutes or more, else None; the
    samples below 80 % of the median (a station without its array, its engines freed) are left out."""
    if not samples or samples[-1][0] - samples[0][0] < 1200.0:
        return None
    median = sorted(x[column] for x in samples)[len(samples) // 2]
    pts = [(x[0], x[column]) for x in samples if x[column] >= 0.8 * median]
    mt = sum(t for t, _ in pts) / len(pts)
    mv = sum(v for _, v in pts) / len(pts)
    var = sum((t - mt) ** 2 for t, _ in pts)
    return sum((t - mt) * (v - mv) for t, v in pts) / var * 3600.0 if var > 0 else None


def fmt(x):
    return "?" if x is None else f"{x:.1f}"


def dump_truth(soak):
    """Everything the run kept, for a look afterwards (LOG_DIR/truth.json)."""
    procs = {}
    for name, proc in soak.procs.items():
        procs[name] = [{k: v for k, v in inc.items() if k not in ("ended",)} for inc in proc.incs]
    doc = {"started": soak.started, "presences": soak.presences, "absences": soak.absences, "machine": soak.machine,
           "faults": soak.faults, "procs": procs, "deaths": soak.deaths, "notes": soak.notes,
           "tracks": {f"{k[0]}:{k[1]}": {"kinds": v["kinds"][-1:], "first_seen": v["first_seen"],
                                         "last_seen": v.get("last_seen"),
                                         "points": sorted(v["points"].items())} for k, v in soak.tracks.items()},
           "labels": soak.labels, "final": getattr(soak, "final", None), "clip_checks": soak.clip_checks,
           "c2": {k: len(v) for k, v in soak.c2.items()}, "final_stop": getattr(soak, "final_stop", None),
           "samples": soak.samples, "clip_samples": soak.clip_samples, "hub_polls": soak.hub_polls,
           "fusion_stations": soak.fusion_stations}
    with open(os.path.join(soak.log_dir, "truth.json"), "w") as h:
        json.dump(doc, h, indent=1, default=str)


def main():
    p = argparse.ArgumentParser(prog="scripts/soak --network", description=__doc__.split("\n\n", 2)[2],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                usage="scripts/soak --network --minutes N [--seed S] [--build-dir DIR] [--log-dir DIR] "
                                      "[--plan]")
    p.add_argument("--minutes", type=int, default=60)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    p.add_argument("--log-dir")
    p.add_argument("--plan", action="store_true", help="print the schedule and stop")
    a = p.parse_args()
    if a.minutes < 3:
        p.error("--minutes takes a whole number >= 3 (every fault kind needs three minutes)")
    if a.seed < 0:
        p.error("--seed takes a whole number >= 0")
    soak = Soak(a)
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        sys.exit(soak.run())
    except KeyboardInterrupt:
        soak.stopping = True
        for proc in soak.procs.values():
            proc.stop(timeout=3)
        soak.unmount()
        print("soak --network: interrupted", file=sys.stderr)
        sys.exit(130)


if __name__ == "__main__":
    main()
