#!/usr/bin/env python3
"""Checks the tools/list catalog with an independent JSON Schema implementation: every
input and output schema is a valid Draft 2020-12 schema, and sample results meet or fail
the output schemas as the tool-call layer relies on."""
import json
import subprocess
import sys

from jsonschema import Draft202012Validator

def dump(*names):
    return json.loads(subprocess.run([sys.argv[1], *names], check=True, capture_output=True, text=True).stdout)


catalog = dump()
tools = {entry["name"]: entry for entry in catalog}
unknown = dump("zaq_unknown")["zaq_unknown"]
failures = []

for name, entry in tools.items():
    for which in ("inputSchema", "outputSchema"):
        try:
            Draft202012Validator.check_schema(entry[which])
        except Exception as error:  # noqa: BLE001 - report every schema, not only the first
            failures.append(f"{name} {which}: {error}")
Draft202012Validator.check_schema(unknown)

error_object = {"code": "control_required", "message": "acquire runtime control before execution",
                "phase": "operation", "retryable": False, "nextAction": "acquire_control"}
failed_call = {"schemaVersion": 1, "error": error_object}

# (tool, result, meets the success object, meets the whole output schema)
samples = [
    ("zaq_console", {"schemaVersion": 1, "cancelRequested": True}, True, True),
    ("zaq_console", {"schemaVersion": 1, "cursor": 3, "finished": True, "output": [], "questions": [],
                     "pendingOutput": 0, "error": None}, True, True),
    ("zaq_console", {"schemaVersion": 1, "cursor": -1, "finished": True, "output": [], "questions": [],
                     "pendingOutput": 0}, False, False),
    ("zaq_job", {"schemaVersion": 1, "closed": True}, True, True),
    ("zaq_stream", {"schemaVersion": 1, "closed": True}, True, True),
    ("zaq_snapshot", {"schemaVersion": 1, "closed": True}, True, True),
    ("zaq_snapshot", {"schemaVersion": 1, "id": "4", "encoding": "hex", "data": "00", "bytes": 1,
                      "snapshot": True, "eof": True, "offset": "9007199254740992"}, True, True),
    ("zaq_read", {"schemaVersion": 1, "encoding": "hex", "bytes": 0, "node": {}, "nextOffset": None}, True, True),
    ("zaq_read", {"schemaVersion": 1, "encoding": "auto", "bytes": 0, "node": {}}, False, False),
    ("zaq_control", {"schemaVersion": 1, "state": "observer", "controlEnabled": False}, True, True),
    ("zaq_control", {"state": "observer", "controlEnabled": False}, True, False),
    ("zaq_bootstrap", {"schemaVersion": 1, "runtime": {}, "runtimeVersion": "0.118.1", "limits": {},
                       "access": "observer", "session": "/tty/session-1"}, True, True),
    # Every member a schema requires is declared, so one of another type fails it.
    ("zaq_bootstrap", {"schemaVersion": 1, "runtime": {}, "runtimeVersion": 7, "limits": {}, "access": None,
                       "session": "/tty/session-1"}, False, False),
    ("zaq_list", {"schemaVersion": 1, "entries": [{"name": "a", "kind": "value"}], "nextOffset": None,
                  "snapshot": False, "directoryId": "7"}, True, True),
    ("zaq_list", {"schemaVersion": 1, "entries": [{"name": "a", "kind": "value", "node": {}}], "nextOffset": None,
                  "snapshot": False, "directoryId": "7"}, True, True),
    # A value's entry goes without its kind.
    ("zaq_list", {"schemaVersion": 1, "entries": [{"name": "a", "node": {}}], "nextOffset": None,
                  "snapshot": False, "directoryId": "7"}, True, True),
    ("zaq_list", {"schemaVersion": 1, "entries": [{"name": "a", "kind": "thing"}], "nextOffset": None,
                  "snapshot": False, "directoryId": "7"}, False, False),
    ("zaq_list", {"schemaVersion": 1, "entries": [{"kind": "value"}], "nextOffset": None,
                  "snapshot": False, "directoryId": "7"}, False, False),
    ("zaq_list", {"schemaVersion": 1, "entries": ["a"], "nextOffset": None, "snapshot": False,
                  "directoryId": "7"}, False, False),
    ("zaq_stream", {"schemaVersion": 1, "cursor": 1, "pending": 0, "records": [
        {"what": "record", "dropped": "0", "bytes": 2, "position": None, "encoding": "utf8", "data": "hi"}]},
     True, True),
    ("zaq_stream", {"schemaVersion": 1, "cursor": 1, "records": []}, False, False),
    # Items answer the call's paths in their order: text alone, data with its encoding, or an error.
    ("zaq_read_many", {"schemaVersion": 1, "snapshot": False, "items": [
        "5", {"data": "c328", "encoding": "hex"}, {"data": "hel", "truncated": True, "node": {}},
        {"error": {"code": "resolve_failed", "message": "no such node"}}]}, True, True),
    ("zaq_read_many", {"schemaVersion": 1, "snapshot": False, "items": [{"path": "/a"}]}, False, False),
    ("zaq_read_many", {"schemaVersion": 1, "snapshot": False, "items": [5]}, False, False),
    ("zaq_read_many", {"schemaVersion": 1, "snapshot": False, "items": [{"data": "00", "encoding": "bin"}]},
     False, False),
    ("zaq_unknown", {"schemaVersion": 1}, True, True),
    ("zaq_unknown", failed_call, True, True),
]
for name in tools:
    samples.append((name, failed_call, False, True))
    samples.append((name, {"schemaVersion": 1, "error": "boom"}, None, False))
    samples.append((name, {"schemaVersion": 2, "closed": True, "cancelRequested": True}, None, False))

for name, result, meets_success, meets_whole in samples:
    schema = tools[name]["outputSchema"] if name in tools else unknown
    whole = Draft202012Validator(schema).is_valid(result)
    if whole != meets_whole:
        failures.append(f"{name}: {json.dumps(result)} should {'' if meets_whole else 'not '}meet the output schema")
    if meets_success is not None:
        success = Draft202012Validator(schema["anyOf"][0]).is_valid(result)
        if success != meets_success:
            failures.append(f"{name}: {json.dumps(result)} should {'' if meets_success else 'not '}"
                            "meet the success object")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{len(tools)} tools, {2 * len(tools)} schemas and {len(samples)} results checked")
