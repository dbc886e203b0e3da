#!/usr/bin/env python3
"""The tests' own token-introspection service (RFC 7662) for dovecot's
oauth2 passdb, on loopback over plain HTTP.

Usage: introspect.py LOG PORTFILE

A token "good-USER-..." is active for USER; any other is not. Every
request's token length and answer go to LOG (never the token itself), and
the port to PORTFILE once it listens.
"""
import json
import os
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_path, port_path = sys.argv[1:3]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, token):
        body = {"active": False}
        if token.startswith("good-"):
            body = {"active": True, "username": token.split("-")[1], "scope": "mail"}
        with open(log_path, "a") as f:
            f.write(json.dumps({"length": len(token), "active": body["active"]}) + "\n")
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def token_of(self, form):
        auth = self.headers.get("Authorization", "")
        if auth.lower().startswith("bearer "):
            return auth[7:]
        return form.get("token", "")

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        self.reply(self.token_of(dict(urllib.parse.parse_qsl(raw))))

    def do_GET(self):
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
        self.reply(self.token_of(query) or query.get("access_token", ""))


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_path + ".tmp", port_path)
server.serve_forever()
