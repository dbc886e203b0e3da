#!/usr/bin/env python3
"""A scripted OAuth2 provider on loopback, over HTTPS with the tests' own
authority: a device authorization endpoint and a token endpoint (device
code and refresh token grants), answering as a script file says.

Usage: provider.py CERT KEY SCRIPT LOG PORTFILE

SCRIPT is a JSON file, read again for every request, so a test can change
the provider's mind between runs:
  {"device_polls": ["pending", "slow_down", "granted"],  # or "denied",
                                                        # "expired"
   "expires_in": 60,            # the device code's lifetime
   "interval": 1,
   "rotate": true,              # a new refresh token with every refresh
   "revoked": ["rt-0"],         # refresh tokens answered invalid_grant
   "delay": 0.0,                # seconds before each token answer
   "browser": "granted",        # or "denied": what /authorize answers
   "client_id": "skylark-test",
   "client_secret": "...",      # when given, the token endpoint wants it
   "token_prefix": "at-",       # access tokens: prefix, serial, "-", padding
   "token_pad": 0,              #   of this many "A"s
   "token_life": 3600}          #   and this many seconds to live
Refresh tokens it issued (and those listed in "valid") are taken until
revoked: like Microsoft's, a rotated one stays good, so a client killed
before it saved the new one can go on with the old.

LOG gets one JSON line per request: path, form fields (tokens included: it
is the provider's own record), the answer's kind and the time. PORTFILE
gets the port once the server listens.
"""
import base64
import hashlib
import json
import os
import random
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, script_path, log_path, port_path = sys.argv[1:6]
lock = threading.Lock()
state = {"issued": set(), "devices": {}, "codes": {}, "serial": 0}


def script():
    with open(script_path) as f:
        return json.load(f)


def log(entry):
    with lock, open(log_path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def next_serial():
    with lock:
        state["serial"] += 1
        return state["serial"]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, kind, form):
        data = json.dumps(body).encode()
        log({"path": self.path, "form": form, "answer": kind, "time": time.time(),
             "issued": body.get("refresh_token", "")})
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        # The authorization endpoint, as a browser reaches it: it sends the
        # browser back to the client's redirect address at once.
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        s = script()
        if url.path != "/authorize" or q.get("client_id") != s.get("client_id", "skylark-test"):
            return self.answer(404, {"error": "not_found"}, "not-found", q)
        n = next_serial()
        if s.get("browser", "granted") == "denied":
            back = {"error": "access_denied", "state": q.get("state", "")}
        else:
            code = "code-%d" % n
            with lock:
                state["codes"][code] = (q.get("code_challenge"), q.get("redirect_uri"))
            back = {"code": code, "state": q.get("state", "")}
        log({"path": "/authorize", "form": q, "answer": "redirect", "time": time.time(), "issued": ""})
        self.send_response(302)
        self.send_header("Location", q.get("redirect_uri", "") + "?" + urllib.parse.urlencode(back))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode()
        form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        s = script()
        if self.headers.get("Content-Type", "") != "application/x-www-form-urlencoded":
            return self.answer(400, {"error": "invalid_request"}, "bad-type", form)
        if form.get("client_id") != s.get("client_id", "skylark-test"):
            return self.answer(401, {"error": "invalid_client"}, "invalid_client", form)
        if self.path == "/token" and "client_secret" in s and form.get("client_secret") != s["client_secret"]:
            return self.answer(401, {"error": "invalid_client"}, "bad-secret", form)
        if self.path == "/device":
            return self.device(s, form)
        if self.path == "/token":
            time.sleep(s.get("delay", 0.0) * random.random())
            grant = form.get("grant_type")
            if grant == "urn:ietf:params:oauth:grant-type:device_code":
                return self.poll(s, form)
            if grant == "refresh_token":
                return self.refresh(s, form)
            if grant == "authorization_code":
                return self.exchange(s, form)
            return self.answer(400, {"error": "unsupported_grant_type"}, "unsupported", form)
        return self.answer(404, {"error": "not_found"}, "not-found", form)

    def device(self, s, form):
        n = next_serial()
        code = "dev-%d" % n
        with lock:
            state["devices"][code] = {"polls": list(s.get("device_polls", ["granted"])),
                                      "interval": s.get("interval", 1), "last": None}
        port = self.server.server_address[1]
        self.answer(200, {"device_code": code, "user_code": "WDJB-%04d" % n,
                          "verification_uri": "https://localhost:%d/verify" % port,
                          "expires_in": s.get("expires_in", 60), "interval": s.get("interval", 1)},
                    "device", form)

    def poll(self, s, form):
        code = form.get("device_code")
        with lock:
            d = state["devices"].get(code)
            if d is None:
                kind = None
            else:
                now = time.time()
                # A poll sooner than the interval allows is recorded: the
                # test fails a client that does not pace itself.
                early = d["last"] is not None and now - d["last"] < d["interval"] - 0.05
                d["last"] = now
                kind = d["polls"].pop(0) if d["polls"] else "expired"
                if kind == "slow_down":
                    d["interval"] += 5
        if d is None:
            return self.answer(400, {"error": "invalid_grant"}, "unknown-device", form)
        if early:
            log({"path": self.path, "early": True})
        errors = {"pending": "authorization_pending", "slow_down": "slow_down",
                  "denied": "access_denied", "expired": "expired_token"}
        if kind in errors:
            return self.answer(400, {"error": errors[kind]}, kind, form)
        return self.grant(s, form, "granted")

    def exchange(self, s, form):
        with lock:
            challenge, redirect = state["codes"].pop(form.get("code", ""), (None, None))
        digest = hashlib.sha256(form.get("code_verifier", "").encode()).digest()
        proof = base64.urlsafe_b64encode(digest).decode().rstrip("=")
        if challenge is None or redirect != form.get("redirect_uri") or proof != challenge:
            return self.answer(400, {"error": "invalid_grant"}, "bad-code", form)
        return self.grant(s, form, "granted")

    def refresh(self, s, form):
        rt = form.get("refresh_token", "")
        with lock:
            known = rt in state["issued"] or rt in s.get("valid", [])
        if not known or rt in s.get("revoked", []):
            return self.answer(400, {"error": "invalid_grant",
                                     "error_description": "The refresh token has expired or was revoked."},
                               "invalid_grant", form)
        return self.grant(s, form, "refreshed", rotate=s.get("rotate", True), old=rt)

    def grant(self, s, form, kind, rotate=True, old=None):
        n = next_serial()
        body = {"access_token": s.get("token_prefix", "at-") + "%d-" % n + "A" * s.get("token_pad", 0), "token_type": "Bearer",
                "expires_in": s.get("token_life", 3600), "scope": form.get("scope", "")}
        if rotate or old is None:
            rt = "rt-%d" % n
            with lock:
                state["issued"].add(rt)
            body["refresh_token"] = rt
        self.answer(200, body, kind, form)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_path + ".tmp", port_path)
server.serve_forever()
