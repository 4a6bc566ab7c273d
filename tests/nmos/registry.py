#!/usr/bin/python3
"""A small NMOS registry for tests (IS-04 v1.3 Registration and Query APIs).

usage: registry.py SCHEMA_FOLDER [PORT [ADDRESS]]

Listens on ADDRESS (127.0.0.1 by default) and PORT (or a free one) and
prints "registry port N".
Every registration POST is validated against
registrationapi-resource-post-request.json and its resource against the
schema of its type. Heartbeats of an unknown node get 404. The Query API
serves what is registered. GET /_test/log lists every request with its time
(seconds since start), method, path, validation errors and status;
POST /_test/reset forgets every resource (a registry restarted empty);
POST /_test/fail with {"status": N, "count": K} answers the next K
registration requests with N.
"""

import json
import pathlib
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jsonschema

SCHEMAS = pathlib.Path(sys.argv[1], "is-04-v1.3", "APIs", "schemas").resolve()
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 0
ADDRESS = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
REG = "/x-nmos/registration/v1.3/"
QUERY = "/x-nmos/query/v1.3/"
TYPES = ("node", "device", "source", "flow", "sender", "receiver")
START = time.monotonic()

lock = threading.Lock()
resources = {t: {} for t in TYPES}
log = []
failing = {"status": 0, "count": 0}
validators = {}


def validator(name):
    if name not in validators:
        with open(SCHEMAS / name) as f:
            schema = json.load(f)
        resolver = jsonschema.RefResolver(base_uri=SCHEMAS.as_uri() + "/", referrer=schema)
        validators[name] = jsonschema.Draft4Validator(schema, resolver=resolver)
    return validators[name]


def errors_of(body):
    errors = ["%s: %s" % ("/".join(map(str, e.path)), e.message)
              for e in validator("registrationapi-resource-post-request.json").iter_errors(body)]
    if isinstance(body, dict) and body.get("type") in TYPES:
        errors += ["data/%s: %s" % ("/".join(map(str, e.path)), e.message)
                   for e in validator(body["type"] + ".json").iter_errors(body.get("data"))]
    return errors


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, value=None, errors=(), body=None):
        # Never called with the lock held (it is not reentrant).
        with lock:
            log.append({"time": time.monotonic() - START, "method": self.command, "path": self.path,
                        "status": status, "errors": list(errors), "body": body,
                        "type": self.headers.get("Content-Type")})
        raw = b"" if value is None else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def body(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return raw.decode(errors="replace")

    def failed(self):
        with lock:
            if failing["count"] > 0:
                failing["count"] -= 1
                return failing["status"]
        return 0

    def do_GET(self):
        if self.path == "/_test/log":
            with lock:
                value = list(log)
            raw = json.dumps(value).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(raw)))
            self.end_headers()
            self.wfile.write(raw)
            return
        if self.path.startswith(QUERY):
            parts = self.path[len(QUERY):].split("?")[0].strip("/").split("/")
            kind = parts[0][:-1] if parts[0].endswith("s") else ""
            found = None
            if kind in TYPES:
                with lock:
                    if len(parts) == 1:
                        found = list(resources[kind].values())
                    elif len(parts) == 2:
                        found = resources[kind].get(parts[1])
            if found is not None:
                return self.answer(200, found)
        self.answer(404, {"code": 404, "error": "not found", "debug": None})

    def do_POST(self):
        body = self.body()
        if self.path == "/_test/reset":
            with lock:
                for t in TYPES:
                    resources[t].clear()
            return self.answer(200, {})
        if self.path == "/_test/fail":
            with lock:
                failing.update(body)
            return self.answer(200, {})
        status = self.failed()
        if status:
            return self.answer(status, {"code": status, "error": "injected", "debug": None}, body=body)
        if self.path == REG + "resource":
            errors = errors_of(body)
            if errors:
                return self.answer(400, {"code": 400, "error": "; ".join(errors), "debug": None}, errors, body)
            kind, data = body["type"], body["data"]
            with lock:
                known = data["id"] in resources[kind]
                resources[kind][data["id"]] = data
            return self.answer(200 if known else 201, data, body=body)
        if self.path.startswith(REG + "health/nodes/"):
            node = self.path[len(REG + "health/nodes/"):]
            with lock:
                known = node in resources["node"]
            if known:
                return self.answer(200, {"health": int(time.time())})
            return self.answer(404, {"code": 404, "error": "unknown node", "debug": None})
        self.answer(404, {"code": 404, "error": "not found", "debug": None})

    def do_DELETE(self):
        status = self.failed()
        if status:
            return self.answer(status, {"code": status, "error": "injected", "debug": None})
        if self.path.startswith(REG + "resource/"):
            parts = self.path[len(REG + "resource/"):].split("/")
            kind = parts[0][:-1] if len(parts) == 2 and parts[0].endswith("s") else ""
            with lock:
                gone = kind in TYPES and resources[kind].pop(parts[1], None) is not None
            if gone:
                return self.answer(204)
        self.answer(404, {"code": 404, "error": "not found", "debug": None})


server = ThreadingHTTPServer((ADDRESS, PORT), Handler)
server.daemon_threads = True
print("registry port %d" % server.server_address[1], flush=True)
server.serve_forever()
