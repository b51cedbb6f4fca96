#!/usr/bin/env python3
"""A loopback HTTPS server for the update tests.

Usage: https_peer.py CERT KEY ROOT

Serves the files of ROOT and prints "port N" once it listens on 127.0.0.1. Besides the
files it answers:
  /redirect-http/NAME   a redirect to http://127.0.0.1:N/NAME
  /redirect/NAME        a redirect to https://127.0.0.1:N/NAME
  /stall                headers and a few bytes of a long body, then nothing
  /silent               nothing at all after the request
  /trickle              a body without end, sent at about 20 KiB/s: above any stall rule
"""
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def redirect(self, scheme, name):
        port = self.server.server_address[1]
        self.send_response(302)
        self.send_header("Location", f"{scheme}://127.0.0.1:{port}/{name}")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        path = self.path.lstrip("/")
        if path.startswith("redirect-http/"):
            return self.redirect("http", path[len("redirect-http/"):])
        if path.startswith("redirect/"):
            return self.redirect("https", path[len("redirect/"):])
        if path == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"{\"version\"")
            self.wfile.flush()
            time.sleep(60)
            return
        if path == "trickle":
            # No length: the body runs until the connection closes.
            self.send_response(200)
            self.end_headers()
            try:
                for _ in range(1 << 16):
                    self.wfile.write(b" " * 2048)
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            return
        if path == "silent":
            time.sleep(60)
            return
        file = os.path.join(self.server.root, os.path.basename(path))
        if not path or not os.path.isfile(file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(file, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    cert, key, root = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


main()
