#!/usr/bin/env python3
"""Loopback HTTPS server for the domain-list download tests.

Usage: https_server.py CERT KEY LIST_FILE
Prints the port it listens on (127.0.0.1) as its first line, then serves:
  /list            200 with the bytes of LIST_FILE (read at each request)
  /redirect        302 to /list
  /loop            302 to /loop
  /status/<code>   that status, empty body
  /slow            answers after 5 s
  /stall-body      headers with Content-Length 100, then 5 bytes and silence
  /long-head/<n>   /list with one more field, X-Fill, of n bytes
Every request line and User-Agent header is appended to LIST_FILE + ".log".
"""
import http.server
import ssl
import sys
import time

cert, key, list_file = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(list_file + ".log", "a") as log:
            log.write(f"{self.path} {self.headers.get('User-Agent')}\n")
        if self.path == "/list":
            with open(list_file, "rb") as f:
                self.send(200, f.read(), [("Content-Type", "text/plain")])
        elif self.path == "/redirect":
            self.send(302, b"", [("Location", "/list")])
        elif self.path == "/loop":
            self.send(302, b"", [("Location", "/loop")])
        elif self.path.startswith("/status/"):
            self.send(int(self.path.split("/")[2]))
        elif self.path == "/slow":
            time.sleep(5)
            self.send(200, b"late.test")
        elif self.path.startswith("/long-head/"):
            fill = "f" * int(self.path.split("/")[2])
            with open(list_file, "rb") as f:
                try:
                    self.send(200, f.read(), [("X-Fill", fill)])
                except (BrokenPipeError, ConnectionResetError):
                    pass  # a client that refuses a long head lets go early
        elif self.path == "/stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"a.tes")
            self.wfile.flush()
            time.sleep(5)
        else:
            self.send(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
