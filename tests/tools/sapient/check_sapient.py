#!/usr/bin/python3
"""Decodes what the SAPIENT edge node sent, with Python's protobuf and the modules protoc generated from the shared
message definitions, independently of the C++ code under test.

    check_sapient.py PYTHON_MODULE_DIR FRAMES_FILE

FRAMES_FILE holds the bytes a DMM received, each message a 4-byte little-endian length and a serialised
SapientMessage. Every message is checked against the definitions' own field options (mandatory fields and oneofs
present, ULID and UUID fields well formed, recursively) and summarised as one JSON object per line on stdout, for
the C++ test to look at. Exit status 0 when every frame decoded and passed the checks; 1 with one line per problem
on stderr otherwise; 2 for bad arguments or a missing python3-protobuf.
"""

import json
import re
import struct
import sys

ULID = re.compile(r"^[0-7][0-9A-HJKMNP-TV-Z]{25}$")
UUID = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")


def options_of(descriptor_options, extension):
    return descriptor_options.Extensions[extension] if descriptor_options.HasExtension(extension) else None


def field_set(message, field):
    if field.label == field.LABEL_REPEATED:
        return len(getattr(message, field.name)) > 0
    if field.has_presence:
        return message.HasField(field.name)
    return getattr(message, field.name) != field.default_value


def check(message, opts, path, problems):
    """Mandatory fields and oneofs, ULIDs and UUIDs, through every nested message that is set."""
    descriptor = message.DESCRIPTOR
    for oneof in descriptor.oneofs:
        o = options_of(oneof.GetOptions(), opts.oneof_options)
        if o is not None and o.is_mandatory and message.WhichOneof(oneof.name) is None:
            problems.append(f"{path}: mandatory oneof {oneof.name} is not set")
    for field in descriptor.fields:
        f = options_of(field.GetOptions(), opts.field_options)
        present = field_set(message, field)
        if f is not None and f.is_mandatory:
            if not present:
                problems.append(f"{path}.{field.name}: mandatory field is missing")
            elif field.type == field.TYPE_ENUM and field.label != field.LABEL_REPEATED \
                    and getattr(message, field.name) == 0:
                problems.append(f"{path}.{field.name}: mandatory enum is UNSPECIFIED")
        if present and f is not None and field.type == field.TYPE_STRING:
            values = getattr(message, field.name)
            values = values if field.label == field.LABEL_REPEATED else [values]
            for v in values:
                if f.is_ulid and not ULID.match(v):
                    problems.append(f"{path}.{field.name}: '{v}' is not a ULID")
                if f.is_uuid and not UUID.match(v):
                    problems.append(f"{path}.{field.name}: '{v}' is not a UUID")
        if field.type == field.TYPE_MESSAGE and present:
            if field.message_type.full_name == "google.protobuf.Timestamp":
                continue
            if field.label == field.LABEL_REPEATED:
                for i, m in enumerate(getattr(message, field.name)):
                    check(m, opts, f"{path}.{field.name}[{i}]", problems)
            else:
                check(getattr(message, field.name), opts, f"{path}.{field.name}", problems)


def enum_name(message, field_name):
    field = message.DESCRIPTOR.fields_by_name[field_name]
    return field.enum_type.values_by_number[getattr(message, field_name)].name


def summary(m):
    out = {"content": m.WhichOneof("content") or "empty", "node_id": m.node_id,
           "timestamp_ns": m.timestamp.seconds * 1000000000 + m.timestamp.nanos}
    if m.HasField("registration"):
        r = m.registration
        out["icd_version"] = r.icd_version
        out["name"] = r.name
        out["node_types"] = [enum_name(d, "node_type") for d in r.node_definition]
        out["status_interval_s"] = r.status_definition.status_interval.value
        out["capabilities"] = [c.type for c in r.capabilities]
        geometry, classes, sub_classes, velocity = [], set(), set(), False
        for mode in r.mode_definition:
            out["mode"] = mode.mode_name
            for d in mode.detection_definition:
                geometry.append(d.location_type.WhichOneof("coordinates_oneof"))
                velocity = velocity or d.HasField("velocity_type")
                for cd in d.detection_class_definition:
                    for c in cd.class_definition:
                        classes.add(c.type)
                        sub_classes.update(f"{c.type}/{s.type}/{s.level}" for s in c.sub_class)
        out["detection_coordinates"] = geometry
        out["classes"] = sorted(classes)
        out["sub_classes"] = sorted(sub_classes)
        out["velocity_type"] = velocity
    elif m.HasField("status_report"):
        s = m.status_report
        out["report_id"] = s.report_id
        out["system"] = enum_name(s, "system")
        out["info"] = enum_name(s, "info")
        out["mode"] = s.mode
        if s.HasField("node_location"):
            out["node_location"] = [s.node_location.y, s.node_location.x, s.node_location.z]
        if s.HasField("field_of_view"):
            cone = s.field_of_view.range_bearing
            out["field_of_view"] = [cone.azimuth, cone.horizontal_extent]
        out["status"] = [[enum_name(e, "status_type"), e.status_value] for e in s.status]
    elif m.HasField("detection_report"):
        d = m.detection_report
        out["report_id"] = d.report_id
        out["object_id"] = d.object_id
        out["state"] = d.state
        where = d.WhichOneof("location_oneof")
        out["coordinates"] = where
        if where == "range_bearing":
            rb = d.range_bearing
            out["azimuth"] = rb.azimuth
            out["elevation"] = rb.elevation if rb.HasField("elevation") else None
            out["azimuth_error"] = rb.azimuth_error if rb.HasField("azimuth_error") else None
            out["datum"] = enum_name(rb, "datum")
        elif where == "location":
            loc = d.location
            out["latitude"] = loc.y
            out["longitude"] = loc.x
            out["altitude"] = loc.z if loc.HasField("z") else None
            out["errors"] = [loc.x_error, loc.y_error, loc.z_error]
        out["classification"] = [{"type": c.type, "confidence": c.confidence,
                                  "sub_classes": [[s.type, s.level] for s in c.sub_class]}
                                 for c in d.classification]
        out["files"] = [[f.type, f.url] for f in d.associated_file]
        if d.HasField("enu_velocity"):
            v = d.enu_velocity
            out["velocity"] = [v.east_rate, v.north_rate, v.up_rate]
    elif m.HasField("task_ack"):
        out["task_id"] = m.task_ack.task_id
        out["task_status"] = enum_name(m.task_ack, "task_status")
    return out


def main():
    if len(sys.argv) != 3:
        print("usage: check_sapient.py PYTHON_MODULE_DIR FRAMES_FILE", file=sys.stderr)
        return 2
    sys.path.insert(0, sys.argv[1])
    try:
        from sapient_msg import proto_options_pb2 as opts
        from sapient_msg.bsi_flex_335_v2_0 import sapient_message_pb2
    except ImportError as e:
        print(f"check_sapient.py: cannot import the generated modules ({e}); is python3-protobuf installed?",
              file=sys.stderr)
        return 2
    data = open(sys.argv[2], "rb").read()
    problems = []
    offset, index = 0, 0
    while offset < len(data):
        if len(data) - offset < 4:
            problems.append(f"frame {index}: {len(data) - offset} bytes left, not a whole length")
            break
        (length,) = struct.unpack_from("<I", data, offset)
        if len(data) - offset - 4 < length:
            problems.append(f"frame {index}: length {length} runs past the end")
            break
        message = sapient_message_pb2.SapientMessage()
        try:
            message.ParseFromString(data[offset + 4:offset + 4 + length])
        except Exception as e:  # a DecodeError, whatever protobuf's build calls it
            problems.append(f"frame {index}: does not parse: {e}")
            break
        before = len(problems)
        check(message, opts, f"frame {index}", problems)
        item = summary(message)
        item["problems"] = problems[before:]
        print(json.dumps(item, sort_keys=True))
        offset += 4 + length
        index += 1
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
