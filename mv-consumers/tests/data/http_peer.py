"""A scripted HTTP peer for the OSCQuery client tests.

Usage: http_peer.py MODE. Listens on 127.0.0.1 at a port the system picks,
prints that port on one line and serves until it is stopped.

Modes:
  documents  python's http.server (HTTP/1.0 status lines): /ok 200 with a body
             holding an invalid UTF-8 byte, /empty 204, /missing 404,
             /avatar 500
  echo       answers 200 with the exact request it received as the body
  word       answers with a status line whose second piece is a word
  trickle    sends a 200 head, then one byte every 100 ms, never closing
  stream     sends a 200 head, then 2 MiB, then closes
  silent     accepts and never answers
"""

import http.server
import socketserver
import sys
import threading
import time


class Documents(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/ok":
            body = b'{"NAME":"caf\xc3\xa9 \xff"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/empty":
            self.send_response(204)
            self.end_headers()
        elif self.path == "/missing":
            self.send_response(404)
            self.end_headers()
        else:
            self.send_response(500)
            self.end_headers()
            self.wfile.write(b"broken")


def read_request(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1024)
        if not chunk:
            break
        data += chunk
    return data


class Raw(socketserver.BaseRequestHandler):
    mode = ""

    def handle(self):
        sock = self.request
        request = read_request(sock)
        try:
            if self.mode == "echo":
                sock.sendall(b"HTTP/1.1 200 OK\r\n\r\n" + request)
            elif self.mode == "word":
                sock.sendall(b"HTTP/1.1 OK fine\r\n\r\n{}")
            elif self.mode == "trickle":
                sock.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
                while True:
                    sock.sendall(b"x")
                    time.sleep(0.1)
            elif self.mode == "stream":
                sock.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
                chunk = b"y" * 65536
                for _ in range(32):
                    sock.sendall(chunk)
            elif self.mode == "silent":
                threading.Event().wait()
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    mode = sys.argv[1]
    if mode == "documents":
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Documents)
        server.daemon_threads = True
    else:
        Raw.mode = mode
        server = Server(("127.0.0.1", 0), Raw)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
