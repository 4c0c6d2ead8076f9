"""A fake VRChat for the OSCQuery tests: run it with /usr/bin/python3 inside
a network namespace of its own (scripts/netns-run).

Like VRChat it registers "VRChat-Client-<6 chars>._oscjson._tcp.local." at
127.0.0.1 over mDNS, serves "/?HOST_INFO" and the avatar nodes over HTTP,
browses for "_oscjson._tcp" services named "mirava-...", reads their HOST_INFO
and sends "/avatar/change" with the avatar it wears to their OSC port.

Usage: fake_vrchat.py [--name NAME] [--fixtures DIR] [--osc-port PORT]

With --osc-port, HOST_INFO announces PORT as VRChat's OSC port (for a
receiver such as oscdump) instead of the fake's own socket.

DIR holds avatar node files: "<avatar id>.json" is served as /avatar, and its
"parameters" member as /avatar/parameters.

Prints "ready NAME HTTP_PORT OSC_PORT" once registered, then one line per
event ("found mirava-... OSC_PORT", "sent /avatar/change ID") and one line
"ok COMMAND" after each command it reads on standard input:

  wear ID           wear another avatar and tell every mirava found
  status PATH CODE  answer CODE on PATH (the whole request target, e.g.
                    "/?HOST_INFO"); CODE 200 goes back to normal
  move              serve HTTP on a new port and announce it
  osc_ip TEXT       the OSC_IP of HOST_INFO ("-" leaves it out)
  announce          announce the registration again
  unregister        withdraw the registration
  lag SECONDS       after each later "wear", keep serving the avatar worn
                    before for SECONDS (a tree that lags behind the change)
  hang SECONDS      for SECONDS, accept HTTP connections and answer none of
                    them (a frozen VRChat); mDNS goes on; 0 ends it early
  quit              withdraw and end

SIGTERM ends it like "quit": the registration is withdrawn (an mDNS goodbye)
and the HTTP port closed.
"""

import argparse
import http.server
import json
import os
import random
import signal
import socket
import string
import struct
import sys
import threading
import time
import urllib.request

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

OSCJSON = "_oscjson._tcp.local."
lock = threading.Lock()


def say(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def osc_string(text):
    data = text.encode() + b"\0"
    return data + b"\0" * (-len(data) % 4)


def avatar_change(avatar_id):
    return osc_string("/avatar/change") + osc_string(",s") + osc_string(avatar_id)


class State:
    def __init__(self, name, fixtures, osc_port=None):
        self.name = name
        self.osc_port = osc_port
        self.fixtures = fixtures
        self.avatar = "avtr_1"
        self.lag = 0.0
        self.previous = None  # (avatar, served until) while the tree lags
        self.osc_ip = "127.0.0.1"
        self.statuses = {}
        self.hung_until = 0.0
        self.found = {}  # mirava service name -> OSC port
        self.osc = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.osc.bind(("127.0.0.1", 0))
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def host_info(self):
        info = {"NAME": self.name}
        if self.osc_ip != "-":
            info["OSC_IP"] = self.osc_ip
        info["OSC_PORT"] = self.osc_port or self.osc.getsockname()[1]
        info["OSC_TRANSPORT"] = "UDP"
        return info

    def served_avatar(self):
        if self.previous and time.monotonic() < self.previous[1]:
            return self.previous[0]
        return self.avatar

    def avatar_node(self):
        path = os.path.join(self.fixtures or "", self.served_avatar() + ".json")
        if self.fixtures and os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                return json.load(f)
        return {"FULL_PATH": "/avatar", "ACCESS": 0, "CONTENTS": {}}

    def document(self, target):
        if "?" in target and "HOST_INFO" in target.split("?", 1)[1]:
            return self.host_info()
        path = target.split("?", 1)[0].rstrip("/")
        if path == "/avatar/change":
            return {"FULL_PATH": "/avatar/change", "ACCESS": 3, "TYPE": "s", "VALUE": [self.served_avatar()]}
        if path == "/avatar":
            return self.avatar_node()
        if path == "/avatar/parameters":
            node = self.avatar_node().get("CONTENTS", {}).get("parameters")
            return node
        return None

    def tell(self, port):
        self.sender.sendto(avatar_change(self.avatar), ("127.0.0.1", port))
        say(f"sent /avatar/change {self.avatar} {port}")


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            while time.monotonic() < state.hung_until:
                time.sleep(0.05)
            with lock:
                status = state.statuses.get(self.path, 200)
                doc = state.document(self.path) if status == 200 else None
            if status == 200 and doc is None:
                status = 404
            body = json.dumps(doc).encode() if status == 200 else b"{}"
            try:
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client gave up on a hung answer

    return Handler


class Http:
    def __init__(self, state):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state))
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class MiravaListener:
    def __init__(self, state):
        self.state = state

    def add_service(self, zc, type_, name):
        threading.Thread(target=self.look, args=(zc, type_, name), daemon=True).start()

    def update_service(self, zc, type_, name):
        self.add_service(zc, type_, name)

    def remove_service(self, zc, type_, name):
        pass

    def look(self, zc, type_, name):
        if not name.startswith("mirava-"):
            return
        info = zc.get_service_info(type_, name, timeout=3000)
        if info is None or not info.port:
            return
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{info.port}/?HOST_INFO", timeout=3) as r:
                host_info = json.loads(r.read())
            port = int(host_info["OSC_PORT"])
        except Exception as e:  # noqa: BLE001 - the test reads the line
            say(f"error reading HOST_INFO of {name}: {e}")
            return
        instance = name.split(".", 1)[0]
        with lock:
            known = self.state.found.get(instance) == port
            self.state.found[instance] = port
        if not known:
            say(f"found {instance} {port}")
            self.state.tell(port)


def service_info(name, port):
    return ServiceInfo(
        OSCJSON,
        f"{name}.{OSCJSON}",
        addresses=[socket.inet_aton("127.0.0.1")],
        port=port,
        properties={"txtvers": "1"},
        server=f"{name}.local.",
    )


def main():
    parser = argparse.ArgumentParser()
    default_name = "VRChat-Client-" + "".join(random.choices(string.ascii_uppercase + string.digits, k=6))
    parser.add_argument("--name", default=default_name)
    parser.add_argument("--fixtures")
    parser.add_argument("--osc-port", type=int)
    args = parser.parse_args()

    state = State(args.name, args.fixtures, args.osc_port)
    http_server = Http(state)
    zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    info = service_info(args.name, http_server.port)
    zc.register_service(info, allow_name_change=False)
    ServiceBrowser(zc, OSCJSON, MiravaListener(state))
    say(f"ready {args.name} {http_server.port} {args.osc_port or state.osc.getsockname()[1]}")

    def on_term(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_term)
    live = {"http": http_server, "info": info, "registered": True}
    try:
        serve_commands(args, state, zc, live)
    except KeyboardInterrupt:
        say("terminated")
    if live["registered"]:
        zc.unregister_service(live["info"])
    zc.close()
    live["http"].close()


def serve_commands(args, state, zc, live):
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command = words[0]
        if command == "wear":
            with lock:
                if state.lag > 0:
                    state.previous = (state.served_avatar(), time.monotonic() + state.lag)
                state.avatar = words[1]
                ports = list(state.found.values())
            for port in ports:
                state.tell(port)
        elif command == "status":
            with lock:
                state.statuses[words[1]] = int(words[2])
        elif command == "osc_ip":
            with lock:
                state.osc_ip = words[1]
        elif command == "move":
            old = live["http"]
            live["http"] = Http(state)
            old.close()
            live["info"] = service_info(args.name, live["http"].port)
            zc.update_service(live["info"])
            say(f"http {live['http'].port}")
        elif command == "hang":
            state.hung_until = time.monotonic() + float(words[1])
        elif command == "lag":
            with lock:
                state.lag = float(words[1])
        elif command == "announce":
            zc.update_service(live["info"])
        elif command == "unregister":
            if live["registered"]:
                zc.unregister_service(live["info"])
                live["registered"] = False
        elif command == "quit":
            say("ok quit")
            break
        say(f"ok {command}")


if __name__ == "__main__":
    main()
