#!/usr/bin/env python3
"""Scores a scripts/fusion_world run against its truth: every station's bearings and elevations, every fusion
service's track positions, the first fix after the second station detects; with a ground machine (world.json has
"machine_path"), which object each station's bearings and each track follow, how many tracks each object made and
how often the track messages' "kind" ("air" or "ground"; "air" when missing) is right.

    bench/fusion_eval.py LOG_DIR TRACKS.json [LABEL=TRACKS.json ...]

LOG_DIR holds world.json and mqtt.log of the run; each TRACKS.json is a fusion service's /api/tracks at the end
of the run (the first is the one whose ormelin/fusion/track messages are timed). Prints Markdown tables.

The truth is computed here from the path text on its own (straight legs between waypoints), independently of the
programs under test. Times: a bearing's "t" is when the sound reached the array, so its truth is the drone's
place when the sound left it (t_emit + range / c = t); a track point's "t" is the emission time itself.
With a machine, a bearing is scored against the object it points nearer to, a fix (track message or track point)
is matched to the object nearer to it horizontally (within MATCH_M) and a track to the object most of its fixes
are matched to.
"""
import json
import math
import sys
from datetime import datetime


def iso_seconds(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class Path:
    def __init__(self, text):
        self.points = []
        for waypoint in text.split(";"):
            place, t = waypoint.split("@")
            e, n, u = (float(v) for v in place.split(","))
            self.points.append((float(t), (e, n, u)))

    @property
    def end(self):
        return self.points[-1][0]

    def at(self, t):
        pts = self.points
        if t <= pts[0][0]:
            return pts[0][1]
        for (t0, p0), (t1, p1) in zip(pts, pts[1:]):
            if t <= t1:
                f = (t - t0) / (t1 - t0)
                return tuple(a + f * (b - a) for a, b in zip(p0, p1))
        return pts[-1][1]

    def emission(self, heard, where, c):
        """Path time of emission of the sound heard at path time `heard` at `where` (fixed point: speed << c)."""
        t = heard
        for _ in range(20):
            t = heard - math.dist(self.at(t), where) / c
        return t


# A fix farther than this (horizontally, metres) from both objects is matched to neither.
MATCH_M = 60.0
# Bands of the track kinds: the drone's height above the ground (metres) and an object's range from the nearest array.
LOW_M = 30.0
NEAR_M = 500.0


class Truth:
    """A truth object: its path and what its track messages should say."""

    def __init__(self, name, path, kind):
        self.name, self.path, self.kind = name, path, kind

    def flying(self, t):
        return 0.5 <= t <= self.path.end - 0.5


def nearest_object(objects, t, east, north):
    """(object, horizontal distance) of the object nearest to (east, north) at emission time t, among those under
    way then; (None, inf) when none is within MATCH_M."""
    best, best_d = None, math.inf
    for o in objects:
        if not o.flying(t):
            continue
        p = o.path.at(t)
        d = math.hypot(east - p[0], north - p[1])
        if d < best_d:
            best, best_d = o, d
    return (best, best_d) if best_d <= MATCH_M else (None, math.inf)


def wrap180(d):
    return (d + 180.0) % 360.0 - 180.0


def rms(values):
    return math.sqrt(sum(v * v for v in values) / len(values)) if values else float("nan")


def p95(values):
    if not values:
        return float("nan")
    s = sorted(abs(v) for v in values)
    return s[min(len(s) - 1, int(math.ceil(0.95 * len(s))) - 1)]


def main(argv):
    if len(argv) < 3:
        print(next(line.strip() for line in __doc__.splitlines() if "fusion_eval.py" in line), file=sys.stderr)
        return 2
    log_dir = argv[1]
    world = json.load(open(f"{log_dir}/world.json"))
    path = Path(world["path"])
    start = float(world["path_start"])
    ground_up = float(world.get("ground_up", 0.0))
    objects = [Truth("drone", path, "air")]
    if world.get("machine_path"):
        objects.append(Truth("machine", Path(world["machine_path"]), "ground"))
    machine = objects[1] if len(objects) > 1 else None
    c = float(world.get("speed_of_sound", 343.0))
    arrays = {a["id"]: a for a in world["arrays"]}

    bearings = {name: [] for name in arrays}  # (arrival, t_sound, bearing, elevation, alert)
    track_messages = []
    with open(f"{log_dir}/mqtt.log", encoding="utf-8", errors="replace") as log:
        for line in log:
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) < 3:
                continue
            arrival, topic, payload = float(parts[0]), parts[1], parts[2]
            levels = topic.split("/")
            if len(levels) == 3 and levels[2] == "bearing" and levels[1] in arrays:
                m = json.loads(payload)
                if m.get("bearing") is None:
                    continue
                bearings[levels[1]].append(
                    (arrival, iso_seconds(m["t"]), m["bearing"], m.get("elevation"), m.get("alert", 0)))
            elif topic == "ormelin/fusion/track":
                track_messages.append((arrival, json.loads(payload)))

    if machine:
        print("## Bearings of each station against the truth (drone in flight; each bearing against the object it"
              " points nearer to)\n")
        print("| station | bearings | on the drone | on the machine | bearing RMS deg | bearing mean deg | p95 deg |"
              " elevation RMS deg | elevation mean deg | best time shift s | RMS at that shift |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
    else:
        print("## Bearings of each station against the truth (drone in flight)\n")
        print("| station | bearings | bearing RMS deg | bearing mean deg | p95 deg | elevation RMS deg |"
              " elevation mean deg | best time shift s | RMS at that shift |")
        print("|---|---|---|---|---|---|---|---|---|")
    detections = []
    for name, rows in bearings.items():
        a = arrays[name]
        where = (a["east"], a["north"], a["up"])

        def errors(shift, on=None):
            be, ee = [], []
            for _, t_sound, bearing, elevation, _ in rows:
                heard = t_sound + shift - start
                t_emit = path.emission(heard, where, c)
                if t_emit < 0.5 or t_emit > path.end - 0.5:
                    continue
                candidates = []
                for o in objects:
                    te = o.path.emission(heard, where, c)
                    p = o.path.at(te)
                    d = [p[i] - where[i] for i in range(3)]
                    truth_b = math.degrees(math.atan2(d[0], d[1])) % 360.0
                    candidates.append((abs(wrap180(bearing - truth_b)), o, truth_b, d))
                _, o, truth_b, d = min(candidates, key=lambda x: x[0])
                if on is not None:
                    on[o.name] = on.get(o.name, 0) + 1
                be.append(wrap180(bearing - truth_b))
                if elevation is not None:
                    ee.append(elevation - math.degrees(math.atan2(d[2], math.hypot(d[0], d[1]))))
            return be, ee

        on = {}
        be, ee = errors(0.0, on)
        best = min((rms(errors(s / 100.0)[0]), s / 100.0) for s in range(-60, 61, 2))
        mean_b = sum(be) / len(be) if be else float("nan")
        mean_e = sum(ee) / len(ee) if ee else float("nan")
        shares = f" {on.get('drone', 0)} | {on.get('machine', 0)} |" if machine else ""
        print(f"| {name} | {len(be)} |{shares} {rms(be):.3f} | {mean_b:+.3f} | {p95(be):.3f} | {rms(ee):.3f} |"
              f" {mean_e:+.3f} | {best[1]:+.2f} | {best[0]:.3f} |")
        alerted = [arrival for arrival, _, _, _, alert in rows if alert == 2]
        if alerted:
            detections.append((min(alerted), name))

    print("\n## Track positions against the truth at their emission times\n")
    if machine:
        print("Each track against the object most of its points are nearest to (within %.0f m).\n" % MATCH_M)
    print("| fusion |%s tracks in flight | points | horizontal RMS m | horizontal p95 m | height RMS m |"
          " height p95 m | mean lag m |" % (" object |" if machine else ""))
    print("|---|---|---|---|---|---|---|---|%s" % ("---|" if machine else ""))
    for k, entry in enumerate(argv[2:]):
        label, _, file = entry.rpartition("=")
        label = label or ("travel-time corrected" if k == 0 else file)
        tracks = json.load(open(file))["tracks"]
        owner = {}
        for track in tracks:
            votes = {}
            for point in track["points"]:
                o, _ = nearest_object(objects, iso_seconds(point["t"]) - start, point["east"], point["north"])
                if o is not None:
                    votes[o.name] = votes.get(o.name, 0) + 1
            owner[track["id"]] = max(votes, key=votes.get) if votes else None
        for o in objects:
            score_tracks(label, o, [t for t in tracks if owner[t["id"]] == o.name] if machine else tracks, start,
                         machine is not None)

    if machine:
        kinds_table(objects, track_messages, start, arrays, ground_up)

    print()
    detections.sort()
    takeoff = start
    if len(detections) >= 2:
        second = detections[1][0]
        print(f"Detections (first bearing at Detected_Drone after take-off): " +
              ", ".join(f"{name} {when - takeoff:.2f} s" for when, name in detections))
        fixes = [arrival for arrival, m in track_messages if arrival >= takeoff]
        if fixes:
            print(f"First fix {fixes[0] - takeoff:.2f} s after take-off, {fixes[0] - second:+.2f} s after the"
                  f" second station detected.")
        else:
            print("No fix was published.")
    else:
        print(f"Fewer than two stations detected the drone ({len(detections)}).")
    return 0


def score_tracks(label, obj, tracks, start, with_object):
    """One row of the track positions table: `tracks`' points against `obj`'s path while it is under way."""
    path = obj.path
    horizontal, height, along, ids = [], [], [], set()
    for track in tracks:
        for point in track["points"]:
            t = iso_seconds(point["t"]) - start
            if t < 0.5 or t > path.end - 0.5:
                continue
            ids.add(track["id"])
            truth = path.at(t)
            de, dn = point["east"] - truth[0], point["north"] - truth[1]
            horizontal.append(math.hypot(de, dn))
            if point.get("up") is not None:
                height.append(point["up"] - truth[2])
            # Error along the direction of travel: positive when the track lags behind the object.
            ahead = path.at(t + 0.05)
            v = (ahead[0] - truth[0], ahead[1] - truth[1])
            norm = math.hypot(*v)
            if norm > 0:
                along.append(-(de * v[0] + dn * v[1]) / norm)
    lag = sum(along) / len(along) if along else float("nan")
    column = f" {obj.name} |" if with_object else ""
    print(f"| {label} |{column} {len(ids)} | {len(horizontal)} | {rms(horizontal):.2f} | {p95(horizontal):.2f} |"
          f" {rms(height):.2f} | {p95(height):.2f} | {lag:+.2f} |")


def kinds_table(objects, track_messages, start, arrays, ground_up):
    """The share of track messages whose "kind" is right, per object and band, and the tracks each object made."""
    sites = [(a["east"], a["north"], a["up"]) for a in arrays.values()]
    counts = {}  # (object, band) -> [fixes, right]
    votes = {}  # track id -> {object name: fixes}
    unmatched = 0
    for _, m in track_messages:
        t = iso_seconds(m["t"]) - start
        o, _ = nearest_object(objects, t, m["east"], m["north"])
        if o is None:
            unmatched += 1
            continue
        votes.setdefault(m["id"], {}).setdefault(o.name, 0)
        votes[m["id"]][o.name] += 1
        p = o.path.at(t)
        near = min(math.dist(p, s) for s in sites) <= NEAR_M
        height = ("below %.0f m" % LOW_M if p[2] - ground_up < LOW_M else "%.0f m and higher" % LOW_M) \
            if o.kind == "air" else "on the ground"
        band = (height, "within %.0f m" % NEAR_M if near else "beyond %.0f m" % NEAR_M)
        entry = counts.setdefault((o.name, band), [0, 0])
        entry[0] += 1
        entry[1] += 1 if m.get("kind", "air") == o.kind else 0

    print("\n## Track kinds against the truth (track messages matched to the nearer object within %.0f m)\n" % MATCH_M)
    print("| object | height | range from the nearest array | fixes | kind right | share right |")
    print("|---|---|---|---|---|---|")
    for o in objects:
        heights = ["below %.0f m" % LOW_M, "%.0f m and higher" % LOW_M] if o.kind == "air" else ["on the ground"]
        for height in heights:
            for near in ("within %.0f m" % NEAR_M, "beyond %.0f m" % NEAR_M):
                fixes, right = counts.get((o.name, (height, near)), [0, 0])
                share = f"{100.0 * right / fixes:.1f} %" if fixes else "-"
                print(f"| {o.name} (\"{o.kind}\") | {height} | {near} | {fixes} | {right} | {share} |")
    print(f"\nTrack messages farther than {MATCH_M:.0f} m from both: {unmatched}.\n")
    print("| object | tracks (most of their messages matched to it) | ids |")
    print("|---|---|---|")
    for o in objects:
        ids = sorted(i for i, v in votes.items() if max(v, key=v.get) == o.name)
        print(f"| {o.name} | {len(ids)} | {', '.join(str(i) for i in ids) or '-'} |")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
