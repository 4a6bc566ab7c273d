#!/usr/bin/python3
"""Checks every response of a node's Node API (IS-04 v1.3) and of its
Connection API single endpoints (IS-05 v1.1) against the published JSON
schemas, and that bad PATCH requests are refused with a valid error body.

usage: nmos_schema_check.py SCHEMA_FOLDER BASE_URL

SCHEMA_FOLDER holds is-04-v1.3/ and is-05-v1.1/; BASE_URL is like
http://127.0.0.1:8181. Prints one line per problem and a summary; exits 0
when there is none, 1 otherwise, 77 when python3-jsonschema is missing.
"""

import json
import os
import pathlib
import sys
import urllib.error
import urllib.request

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed")
    sys.exit(77)

SCHEMAS, BASE = sys.argv[1], sys.argv[2].rstrip("/")
NODE = BASE + "/x-nmos/node/v1.3/"
CONNECTION = BASE + "/x-nmos/connection/v1.1/"
problems = []
checked = 0


def validator(api, name):
    folder = pathlib.Path(SCHEMAS, api, "APIs", "schemas").resolve()
    with open(folder / name) as f:
        schema = json.load(f)
    resolver = jsonschema.RefResolver(base_uri=folder.as_uri() + "/", referrer=schema)
    return jsonschema.Draft4Validator(schema, resolver=resolver, format_checker=jsonschema.FormatChecker())


def request(url, method="GET", body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read()


def check(url, api, schema, method="GET", body=None, status=200):
    global checked
    checked += 1
    code, _, raw = request(url, method, body)
    if code != status:
        problems.append("%s %s: status %d, wanted %d: %s" % (method, url, code, status, raw[:200]))
        return None
    try:
        value = json.loads(raw)
    except ValueError:
        problems.append("%s %s: not JSON" % (method, url))
        return None
    for error in validator(api, schema).iter_errors(value):
        problems.append("%s %s: %s: %s" % (method, url, schema, error.message))
    return value


IS04, IS05 = "is-04-v1.3", "is-05-v1.1"

check(NODE, IS04, "nodeapi-base.json")
check(NODE + "self", IS04, "node.json")
for listed, item in [("devices", "device.json"), ("sources", "source.json"), ("flows", "flow.json"),
                     ("senders", "sender.json"), ("receivers", "receiver.json")]:
    values = check(NODE + listed + "/", IS04, listed + ".json") or []
    for value in values:
        check(NODE + listed + "/" + value["id"], IS04, item)

check(CONNECTION, IS05, "connectionapi-base.json")
check(CONNECTION + "single/", IS05, "connectionapi-single.json")
for kind in ("senders", "receivers"):
    code, _, raw = request(CONNECTION + "single/" + kind + "/")
    ids = json.loads(raw) if code == 200 else []
    if code != 200:
        problems.append("GET single/%s/: status %d" % (kind, code))
    for entry in ids:
        url = CONNECTION + "single/" + kind + "/" + entry
        check(url, IS05, "connectionapi-%s.json" % kind[:-1])
        check(url + "constraints/", IS05, "constraints-schema.json")
        check(url + "staged/", IS05, "%s-response-schema.json" % kind[:-1])
        check(url + "active/", IS05, "%s-response-schema.json" % kind[:-1])
        check(url + "transporttype/", IS05, "transporttype-response-schema.json")
        if kind == "senders":
            checked += 1
            code, ctype, raw = request(url + "transportfile/")
            if code != 200 or not ctype.startswith("application/sdp") or not raw.startswith(b"v=0"):
                problems.append("GET %stransportfile/: status %d, %s" % (url, code, ctype))
        # Refused requests change nothing and answer with an error object.
        before = request(url + "staged/")[2]
        check(url + "staged/", IS05, "error.json", "PATCH", {"activation": {"mode": "activate_later"}}, 400)
        check(url + "staged/", IS05, "error.json", "PATCH", {"master_enable": False, "transport_params": [{}, {}, {}]}, 400)
        if request(url + "staged/")[2] != before:
            problems.append("PATCH %sstaged/: a refused request changed the staged parameters" % url)
    if ids:
        # A bulk request of two: each gets its own result.
        entry = ids[0].rstrip("/")
        bulk = [{"id": entry, "params": {"master_enable": False}},
                {"id": entry, "params": {"transport_params": [{}, {}, {}]}}]
        results = check(CONNECTION + "bulk/" + kind + "/", IS05, "bulk-response-schema.json", "POST", bulk)
        if results is not None and [r.get("code") for r in results] != [200, 400]:
            problems.append("POST bulk/%s/: results %s" % (kind, results))

for p in problems:
    print(p)
print("checked %d responses, %d problems" % (checked, len(problems)))
sys.exit(1 if problems else 0)
