#!/usr/bin/env python3
"""Checks the tool results of a recorded MCP session against the output schemas its
tools/list gave, with an independent JSON Schema implementation. Input: a JSON file
{"tools": [...tools/list entries], "results": [{"tool", "role", "arguments", "result"}]}."""
import collections
import json
import sys

from jsonschema import Draft202012Validator

with open(sys.argv[1], encoding="utf-8") as file:
    session = json.load(file)
schemas = {tool["name"]: tool["outputSchema"] for tool in session["tools"]}
failures = []
for schema in schemas.values():
    Draft202012Validator.check_schema(schema)

seen = collections.Counter()
for entry in session["results"]:
    name, result = entry["tool"], entry["result"]
    label = f"{entry['role']} {name} {json.dumps(entry['arguments'])}"
    structured = result.get("structuredContent")
    if structured is None:
        failures.append(f"{label}: no structured content")
        continue
    for error in Draft202012Validator(schemas[name]).iter_errors(structured):
        failures.append(f"{label}: {error.message} at {list(error.absolute_path)}")
    # An error result carries the error object, a success result none.
    if bool(result.get("isError")) != isinstance(structured.get("error"), dict):
        failures.append(f"{label}: isError {result.get('isError')} disagrees with {json.dumps(structured)[:200]}")
    # For clients that read only text: a success repeats the structured result, an error
    # gives its message. A listing and a read of several values give a line each instead,
    # unless descriptions were asked for (a read of several values then names each path).
    texts = [item["text"] for item in result.get("content", []) if item.get("type") == "text"]
    lines = None
    if not result.get("isError") and name == "zaq_list" and not any("node" in e for e in structured["entries"]):
        lines = [entry["name"] for entry in structured["entries"]]
    # The items answer the call's paths in their order, and the text names each path.
    if not result.get("isError") and name == "zaq_read_many":
        paths = entry["arguments"]["paths"]
        if len(paths) != len(structured["items"]):
            failures.append(f"{label}: {len(structured['items'])} items answer {len(paths)} paths")
        if not any(isinstance(item, dict) and "node" in item for item in structured["items"]):
            lines = [path.rsplit("/", 1)[-1] for path in paths]
    if result.get("isError"):
        if texts[:1] != [structured.get("error", {}).get("message")]:
            failures.append(f"{label}: the text content is not the error's message")
    elif lines is not None:
        if not texts or any(line not in texts[0] for line in lines):
            failures.append(f"{label}: the text content does not name every entry: {texts[:1]}")
    elif name == "zaq_read_many":
        named = json.loads(texts[0]) if texts else {}
        if [item.get("path") for item in named.get("items", [])] != entry["arguments"]["paths"]:
            failures.append(f"{label}: the text content does not name each item's path: {texts[:1]}")
    elif not texts or json.loads(texts[0]) != structured:
        failures.append(f"{label}: the text content is not the structured result")
    seen[(entry["role"], "error" if result.get("isError") else "success")] += 1

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(", ".join(f"{role} {kind}: {count}" for (role, kind), count in sorted(seen.items())) +
      f"; {len(session['results'])} results of {len({entry['tool'] for entry in session['results']})} tools checked")
