"""A stand-in for the headset runtime's MV Link control side, on loopback.

Listens for TCP on 127.0.0.1 (--port, 0 for any free port) and serves one
connection after another until it is stopped. Everything it does is printed
on standard output as one JSON object per line:

  {"listening": PORT}               once, first
  {"code": "123456"}                the pairing code it "shows"
  {"received": {...}}               every message the PC sent
  {"proof": "ok"} / {"proof": "bad"}
  {"closed": true}                  the PC's connection ended

Pairings (pc_id, sid, token) are kept in memory and, with --state, in a JSON
file that a later run reads back. Records: a u32 little-endian payload length,
a kind byte (0 for JSON) and the payload.

With --udp it is the whole headset: a UDP socket on the same address and
port answers Query frames with an Announce (name, sid, busy, the TCP port),
and once a session is authenticated and the PC's HelloUdp frames come with
its session id, the configured streams go to their source address (the UDP
side of mv-link/tests/data/fake_headset_udp.py): eye values, face values,
camera frames from --jpeg files, a Pong for every Ping. --silent then stops
the datagrams too. Prints {"udp": PORT} once the UDP socket is bound.
"""
import argparse
import hashlib
import hmac
import json
import os
import secrets
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'mv-link', 'tests',
                                'data'))
import fake_headset_udp  # noqa: E402


class UdpSide(fake_headset_udp.Headset):
    """The datagram side, sending only the streams the session configured."""

    def __init__(self, args):
        super().__init__(args)
        self.streams = set()

    def on_datagram(self, data, source):
        parsed = fake_headset_udp.parse(data)
        if parsed is not None and parsed[0] == fake_headset_udp.QUERY:
            emit({'query_from': '%s:%d' % source})
        super().on_datagram(data, source)

    def send_camera_frame(self):
        if 'face' in self.streams:
            super().send_camera_frame()

    def send_eyes(self, t):
        if 'eyes' in self.streams:
            super().send_eyes(t)

    def send_face(self, t):
        if 'face_params' in self.streams:
            super().send_face(t)

    def session(self, session_id, streams=None):
        """A new session id (0: none), and what it streams; the old target is forgotten."""
        self.args.session_id = session_id
        self.target = None
        if streams is not None:
            self.streams = set(streams)


def emit(obj):
    print(json.dumps(obj, separators=(',', ':')), flush=True)


class Headset:
    def __init__(self, args):
        self.args = args
        self.udp = None
        self.pairings = {}  # pc_id -> token bytes
        if args.state:
            try:
                with open(args.state) as f:
                    saved = json.load(f)
                self.pairings = {k: bytes.fromhex(v) for k, v in saved.items()}
            except FileNotFoundError:
                pass

    def save(self):
        if self.args.state:
            with open(self.args.state, 'w') as f:
                json.dump({k: v.hex() for k, v in self.pairings.items()}, f)

    def send(self, conn, obj=None, raw=None):
        payload = raw if raw is not None else json.dumps(obj, separators=(',', ':')).encode()
        data = struct.pack('<IB', len(payload), 0) + payload
        if self.args.bytewise:
            for i in range(len(data)):
                conn.sendall(data[i:i + 1])
        else:
            conn.sendall(data)

    def hello(self, pc_id):
        caps = []
        for name in filter(None, self.args.caps.split(',')):
            cap = {'name': name, 'kind': 'params' if name != 'face' else 'frames'}
            if name == 'face':
                cap.update(width=400, height=400, fps=60, codecs=['jpeg'])
            caps.append(cap)
        paired_to = self.args.paired_to
        if paired_to is None and pc_id in self.pairings:
            paired_to = pc_id
        msg = {'type': 'hello', 'proto': 'mv-link', 'v': 2 if self.args.wrong_proto else 1,
               'name': self.args.name, 'version': '1.0', 'sid': self.args.sid,
               'nonce_hs': self.nonce_hs.hex(), 'busy': self.args.busy, 'capabilities': caps}
        if paired_to is not None:
            msg['paired_to'] = paired_to
        return msg

    def serve(self, conn):
        self.nonce_hs = secrets.token_bytes(16)
        pc_id = None
        nonce_pc = None
        code = None
        streaming = False
        while True:
            got = read_record(conn)
            if got is None:
                if self.udp is not None:
                    self.udp.session(0, [])
                emit({'closed': True})
                return
            kind, body = got
            if kind != 0:
                continue
            try:
                msg = json.loads(body)
            except ValueError:
                emit({'bad_record': body.decode(errors='replace')})
                continue
            emit({'received': msg})
            t = msg.get('type')
            # Silent: only stream configurations are still answered, with
            # nothing sent over UDP, so the PC's idle timer decides.
            if streaming and self.args.silent and t != 'configure':
                continue
            if t == 'hello':
                pc_id = msg.get('pc_id')
                nonce_pc = bytes.fromhex(msg.get('nonce_pc', ''))
                if self.args.fault == 'oversize':
                    conn.sendall(struct.pack('<IB', 65537, 0))
                    continue
                if self.args.fault == 'bad-json':
                    self.send(conn, raw=b'{"type":"hello",')
                    continue
                self.send(conn, self.hello(pc_id))
                if self.args.paired_to is None and pc_id not in self.pairings and not self.args.busy:
                    code = self.args.code or '%06d' % secrets.randbelow(1000000)
                    emit({'code': code})
            elif t == 'pair':
                if code is not None and msg.get('code') == code:
                    token = secrets.token_bytes(32)
                    self.pairings[pc_id] = token
                    self.save()
                    self.send(conn, {'type': 'pair_ok', 'token': token.hex()})
                else:
                    self.send(conn, {'type': 'pair_fail', 'reason': 'wrong code'})
            elif t == 'auth':
                token = self.pairings.get(pc_id)
                if token is None:
                    emit({'proof': 'unknown'})
                    self.send(conn, {'type': 'auth_fail', 'reason': 'not paired'})
                    continue
                want = hmac.new(token, self.nonce_hs + nonce_pc, hashlib.sha256).digest()
                if hmac.compare_digest(want, bytes.fromhex(msg.get('proof', ''))):
                    emit({'proof': 'ok'})
                    session_id = 1 + secrets.randbelow(2**32 - 1)
                    if self.udp is not None:
                        self.udp.session(session_id, [])
                    self.send(conn, {'type': 'auth_ok', 'session_id': session_id})
                else:
                    emit({'proof': 'bad'})
                    self.send(conn, {'type': 'auth_fail', 'reason': 'bad proof'})
            elif t == 'configure':
                refused = set(filter(None, self.args.refuse.split(',')))
                streams = []
                for s in msg.get('streams', []):
                    out = {'name': s['name'], 'channel': s.get('channel', 0),
                           'kind': 'frames' if s['name'] == 'face' else 'params'}
                    if s['name'] == 'face':
                        out.update(codec='jpeg', width=400, height=400, fps=60)
                    if s['name'] in refused:
                        out['error'] = 'refused'
                    streams.append(out)
                self.send(conn, {'type': 'configured', 'streams': streams})
                if self.udp is not None:
                    self.udp.streams = {s['name'] for s in streams if 'error' not in s}
                    if self.args.silent:
                        self.udp.session(0, [])
                streaming = True
                for action in filter(None, self.args.then.split(',')):
                    if action == 'status':
                        self.send(conn, {'type': 'status', 'tracker': 'no device'})
                    elif action == 'log':
                        self.send(conn, {'type': 'log', 'level': 'info', 'msg': 'hello from the headset'})
                    elif action == 'bye':
                        self.send(conn, {'type': 'bye', 'reason': 'shutting down'})
            elif t == 'bye':
                pass


def read_record(conn):
    head = b''
    while len(head) < 5:
        chunk = conn.recv(5 - len(head))
        if not chunk:
            return None
        head += chunk
    n, kind = struct.unpack('<IB', head)
    body = b''
    while len(body) < n:
        chunk = conn.recv(min(65536, n - len(body)))
        if not chunk:
            return None
        body += chunk
    return kind, body


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, default=0)
    p.add_argument('--state', help='JSON file of the pairings, kept between runs')
    p.add_argument('--sid', default='frame-0001')
    p.add_argument('--name', default='Steam Frame')
    p.add_argument('--caps', default='eyes,face', help='offered streams, comma-separated')
    p.add_argument('--code', help='the pairing code to show (random when absent)')
    p.add_argument('--paired-to', help='claim a pairing with this pc_id, token or not')
    p.add_argument('--busy', action='store_true')
    p.add_argument('--wrong-proto', action='store_true')
    p.add_argument('--refuse', default='', help='streams to refuse, comma-separated')
    p.add_argument('--silent', action='store_true', help='once streaming, answer only configure and send no datagrams')
    p.add_argument('--fault', choices=['oversize', 'bad-json'], help='answer the hello with this')
    p.add_argument('--bytewise', action='store_true', help='write every record one byte at a time')
    p.add_argument('--then', default='', help='status,log,bye: sent after configured')
    p.add_argument('--host', default='127.0.0.1', help='address of both sockets')
    p.add_argument('--udp', action='store_true', help='answer queries and stream over UDP on the same port')
    p.add_argument('--jpeg', action='append', default=[], help='camera frames to send, in turn (with --udp)')
    p.add_argument('--announce-port', type=int, help='the port the Announce gives (default: the TCP port)')
    args = p.parse_args()

    headset = Headset(args)
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.host, args.port))
    server.listen(1)
    port = server.getsockname()[1]
    if args.udp:
        udp_args = argparse.Namespace(
            host=args.host, port=port, session_id=0, name=args.name, sid=args.sid,
            tcp_port=port if args.announce_port is None else args.announce_port, paired=False, busy=args.busy,
            jpeg=args.jpeg, fps=60.0, frames=0, first_id=0, no_params=False, drop_every=0, dup_every=0,
            reorder=False, old_timestamps=False, foreign_session=False, oversize=False, oversize_bytes=4000,
            second_source=False, stream_to=None)
        headset.udp = UdpSide(udp_args)
        emit({'udp': port})
        threading.Thread(target=headset.udp.run, daemon=True).start()
    emit({'listening': port})
    while True:
        conn, _ = server.accept()
        with conn:
            try:
                headset.serve(conn)
            except OSError as e:
                emit({'closed': str(e)})


try:
    main()
except KeyboardInterrupt:
    sys.exit(0)
