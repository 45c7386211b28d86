#!/usr/bin/env python3
"""Reads the writer's documents with PyYAML, an independent reader, and compares its keys
and values with what our reader made of the same text (printed by rich_yaml_peer).

A cross-check only: where YAML types a plain word (Off, 1e+20, ~) the comparison goes by
text or number instead, and texts our reader takes that YAML does not are not written here.
"""
import json
import subprocess
import sys

import yaml

compared = 0
failures = []


def fail(where, message):
    failures.append(f"{where}: {message}")


def same_scalar(theirs, ours):
    """A YAML scalar against our text."""
    if isinstance(theirs, bool) or theirs is None:
        return None  # YAML 1.1 reads words such as Off and ~ as other things: nothing to compare
    if isinstance(theirs, (int, float)):
        try:
            return float(ours) == float(theirs)
        except ValueError:
            return False
    return theirs == ours


def same_value(theirs, ours):
    if isinstance(theirs, list):
        if not (ours.startswith("[") and ours.endswith("]")):
            return False
        pieces = ours[1:-1].split(", ") if len(ours) > 2 else []
        return len(pieces) == len(theirs) and all(same_scalar(t, o) is not False for t, o in zip(theirs, pieces))
    return same_scalar(theirs, ours)


def check(where, outcome):
    global compared
    if outcome is None:
        return
    compared += 1
    if not outcome:
        fail(where, "differs")


def expected_keys(field):
    """The keys the writer writes for what our reader holds."""
    keys = {"name", "type"}
    for text_key in ("caption", "section", "unit", "format", "description"):
        if field[text_key]:
            keys.add(text_key)
    if field["count"] > 1:
        keys.add("count")
    if field["type"] != "bytes":
        keys.add("value")
    if field["has_min"]:
        keys.add("min")
    if field["has_max"]:
        keys.add("max")
    if field["step"] > 0:
        keys.add("step")
    if field["readonly"]:
        keys.add("readonly")
    if field["locks"]:
        keys.add("locks")
    if field["values"]:
        keys.add("values")
    return keys


def compare(case_number, case):
    theirs = yaml.safe_load(case["yaml"])
    ours = case["ours"]
    where = f"document {case_number}"
    top = {"struct", "role", "fields"} | ({"caption"} if ours["caption"] else set())
    if set(theirs) != top:
        fail(where, f"top-level keys {sorted(theirs)} against {sorted(top)}")
    check(f"{where} struct", same_scalar(theirs["struct"], ours["struct"]))
    check(f"{where} caption", same_scalar(theirs.get("caption", ""), ours["caption"]))
    check(f"{where} role", theirs["role"] == ours["role"])
    if len(theirs["fields"]) != len(ours["fields"]):
        fail(where, "field counts differ")
        return
    for t, o in zip(theirs["fields"], ours["fields"]):
        at = f"{where} field {o['name']}"
        if set(t) != expected_keys(o):
            fail(at, f"keys {sorted(t)} against {sorted(expected_keys(o))}")
            continue
        for key in ("name", "caption", "section", "unit", "format", "description", "type"):
            if key in t:
                check(f"{at} {key}", same_scalar(t[key], o[key]))
        if "value" in t:
            check(f"{at} value", same_value(t["value"], o["value"]))
        for key in ("count", "min", "max", "step"):
            if key in t:
                check(f"{at} {key}", float(t[key]) == float(o[key]))
        if "readonly" in t:
            check(f"{at} readonly", t["readonly"] is True and o["readonly"])
        if "locks" in t:
            check(f"{at} locks", t["locks"] == o["locks"])
        for te, oe in zip(t.get("values", []), o["values"]):
            check(f"{at} entry value", te["value"] == oe["value"])
            check(f"{at} entry label", same_scalar(te["label"], oe["label"]))
            check(f"{at} entry style", (te.get("style") or "") == oe["style"])
        if len(t.get("values", [])) != len(o["values"]):
            fail(at, "entry counts differ")


def main():
    output = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    for number, case in enumerate(json.loads(output)):
        compare(number, case)
    for failure in failures:
        print(failure)
    print(f"{compared} values compared, {len(failures)} differences")
    # A comparison that skipped nearly everything would prove nothing.
    return 1 if failures or compared < 500 else 0


if __name__ == "__main__":
    sys.exit(main())
