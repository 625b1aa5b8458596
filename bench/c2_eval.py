#!/usr/bin/env python3
"""Scores what reached TAK and SAPIENT during a scripts/fusion_world run (bench/c2_world runs both):

    c2_eval.py LOG_DIR C2_LOG ORIGIN_LAT,ORIGIN_LON

LOG_DIR is the world's (world.json, mqtt.log); C2_LOG is what scripts/c2_listen printed. Every CoT event is read by
node-cot (tests/tools/tak, the TAK library no one here wrote); every SAPIENT message was decoded by Python's
protobuf as it arrived (a frame that did not parse is a "note" line). Each CoT track event is matched to the track
message it was made from (the latest of its track before it arrived) and that message to the drone or the ground
machine by place (bench/fusion_eval.py's rule). Prints Markdown.
"""

import json
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fusion_eval  # noqa: E402  (the world's truth: paths and matching)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def attribute(xml, name):
    key = f' {name}="'
    at = xml.find(key)
    if at < 0:
        return None
    start = at + len(key)
    return xml[start:xml.index('"', start)]


def enu(lat, lon, lat0, lon0):
    a, f = 6378137.0, 1 / 298.257223563
    e2 = f * (2 - f)
    s = math.sin(math.radians(lat0))
    meridian = a * (1 - e2) / (1 - e2 * s * s) ** 1.5
    normal = a / math.sqrt(1 - e2 * s * s)
    return (math.radians(lon - lon0) * normal * math.cos(math.radians(lat0)), math.radians(lat - lat0) * meridian)


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    log_dir, c2_log = argv[1], argv[2]
    lat0, lon0 = (float(v) for v in argv[3].split(","))
    world = json.load(open(f"{log_dir}/world.json"))
    start = float(world["path_start"])
    objects = [fusion_eval.Truth("drone", fusion_eval.Path(world["path"]), "air")]
    if world.get("machine_path"):
        objects.append(fusion_eval.Truth("machine", fusion_eval.Path(world["machine_path"]), "ground"))

    messages = {}  # track id -> [(arrival, message)]
    with open(f"{log_dir}/mqtt.log", encoding="utf-8", errors="replace") as log:
        for line in log:
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) == 3 and parts[1] == "ormelin/fusion/track":
                m = json.loads(parts[2])
                messages.setdefault(m["id"], []).append((float(parts[0]), m))

    cot, sapient, notes = [], [], []
    with open(c2_log, encoding="utf-8", errors="replace") as log:
        for line in log:
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) < 3:
                continue
            when = fusion_eval.iso_seconds(parts[0])
            if parts[1] == "cot":
                cot.append((when, parts[2]))
            elif parts[1] == "sapient":
                sapient.append((when, json.loads(parts[2])))
            else:
                notes.append((when, parts[2]))

    # Every CoT document through node-cot.
    reader = os.path.join(ROOT, "tests", "tools", "tak", "cot_to_geojson.mjs")
    run = subprocess.run(["node", reader], input="".join(x for _, x in cot), capture_output=True, text=True)
    parsed = [json.loads(x) for x in run.stdout.splitlines() if x.strip()]
    bad = [p for p in parsed if not p.get("ok")]
    types = {}
    for _, x in cot:
        t = attribute(x, "type")
        types[t] = types.get(t, 0) + 1

    # Track events against their track messages and the truth.
    air_type, ground_type = "a-u-A-M-H-Q", "a-u-G-E-V"
    first_fix, first_cot = {}, {}
    machine_as_drone = drone_as_ground = matched = ce_short = 0
    per_object = {o.name: [0, 0] for o in objects}  # events, events of the right type
    for when, x in cot:
        uid = attribute(x, "uid") or ""
        if not uid.startswith("ormelin-track-"):
            continue
        track = int(uid.rsplit("-", 1)[1])
        first_cot.setdefault(track, when)
        earlier = [(a, m) for a, m in messages.get(track, []) if a <= when + 0.05]
        if not earlier:
            continue
        arrival, m = earlier[-1]
        if m["state"] == "ended":
            continue
        t = fusion_eval.iso_seconds(m["t"]) - start
        obj, _ = fusion_eval.nearest_object(objects, t, m["east"], m["north"])
        ce = float(attribute(x, "ce"))
        ce_short += 1 if ce + 0.05 < m["ellipse95"]["major_m"] else 0
        if obj is None:
            continue
        matched += 1
        kind_type = attribute(x, "type")
        right = (kind_type == air_type) if obj.kind == "air" else (kind_type == ground_type)
        per_object[obj.name][0] += 1
        per_object[obj.name][1] += 1 if right else 0
        machine_as_drone += 1 if obj.kind == "ground" and kind_type == air_type else 0
        drone_as_ground += 1 if obj.kind == "air" and kind_type == ground_type else 0
        lat, lon = float(attribute(x, "lat")), float(attribute(x, "lon"))
        e, n = enu(lat, lon, lat0, lon0)
        if math.hypot(e - m["east"], n - m["north"]) > 0.5:
            print(f"track {track}: CoT place {e:.1f},{n:.1f} is not the message's {m['east']},{m['north']}")
    for track, ms in messages.items():
        first_fix[track] = ms[0][0]
    delays = {t: first_cot[t] - first_fix[t] for t in first_cot if t in first_fix}

    print("## CoT (TAK)")
    print()
    print("| what | value |")
    print("|---|---|")
    print(f"| events received | {len(cot)} ({', '.join(f'{k} {v}' for k, v in sorted(types.items()))}) |")
    print(f"| read by node-cot | {len(parsed) - len(bad)} of {len(cot)} ({len(bad)} refused) |")
    print(f"| tracks on the wire | {len(first_cot)} of {len(messages)} |")
    if delays:
        print(f"| first event after the track's first fix | worst {max(delays.values()):.2f} s, "
              f"mean {sum(delays.values()) / len(delays):.2f} s |")
    print(f"| track events matched to an object | {matched} |")
    for name, (n, right) in per_object.items():
        share = f"{100.0 * right / n:.1f} %" if n else "-"
        print(f"| {name}: events of its own type | {right} of {n} ({share}) |")
    print(f"| the machine sent as a drone | {machine_as_drone} |")
    print(f"| the drone sent as a ground machine | {drone_as_ground} |")
    print(f"| ce below the message's 95 % semi-major axis | {ce_short} |")
    print()

    contents = {}
    for _, s in sapient:
        c = next((k for k in ("registration", "registration_ack", "status_report", "detection_report", "error",
                              "task") if k in s), "other")
        contents[c] = contents.get(c, 0) + 1
    malformed = [n for _, n in notes if "does not parse" in n or "refused" in n]
    restarts = [w for w, n in notes if n.startswith("SAPIENT fusion node restarting")]
    backs = [w for w, n in notes if n.startswith("SAPIENT fusion node back")]
    reconnects = [w for w, n in notes if n.startswith("SAPIENT node connected")]
    detections = [(w, s["detection_report"]) for w, s in sapient if "detection_report" in s]
    objects_seen = {d.get("object_id") for _, d in detections}
    print("## SAPIENT")
    print()
    print("| what | value |")
    print("|---|---|")
    print(f"| messages decoded | {len(sapient)} ({', '.join(f'{k} {v}' for k, v in sorted(contents.items()))}) |")
    print(f"| frames that did not decode | {len(malformed)} |")
    print(f"| detection reports / CoT track events | {len(detections)} / "
          f"{sum(1 for _, x in cot if (attribute(x, 'uid') or '').startswith('ormelin-track-'))} |")
    print(f"| objects reported | {len(objects_seen)} (tracks {len(messages)}) |")
    registrations = [w for w, s in sapient if "registration" in s]
    status = sorted(w for w, s in sapient if "status_report" in s)
    period = min((b - a for a, b in zip(status, status[1:]) if b - a > 0.2), default=float("nan"))
    for gone, back in zip(restarts, backs):
        node_back = next((w for w in reconnects if w >= back), None)
        registered = next((w for w in registrations if node_back is not None and w >= node_back), None)
        queued = [w for w, _ in detections if registered is not None and registered <= w <= registered + 1.0]
        if registered is not None:
            print(f"| the fusion node restarted ({back - gone:.1f} s away) | the node registered again "
                  f"{registered - back:.2f} s after it came back (status period {period:.1f} s); {len(queued)} "
                  f"detection reports made meanwhile arrived within a second of that |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
