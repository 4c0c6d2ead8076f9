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
"""
import argparse
import hashlib
import hmac
import json
import secrets
import socket
import struct
import sys


def emit(obj):
    print(json.dumps(obj, separators=(',', ':')), flush=True)


class Headset:
    def __init__(self, args):
        self.args = args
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
            if streaming and self.args.silent:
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
                    self.send(conn, {'type': 'auth_ok', 'session_id': 1 + secrets.randbelow(2**32 - 1)})
                else:
                    emit({'proof': 'bad'})
                    self.send(conn, {'type': 'auth_fail', 'reason': 'bad proof'})
            elif t == 'configure':
                refused = set(filter(None, self.args.refuse.split(',')))
                streams = []
                for s in msg.get('streams', []):
                    out = {'name': s['name'], 'channel': s.get('channel', 0), 'kind': 'params'}
                    if s['name'] in refused:
                        out['error'] = 'refused'
                    streams.append(out)
                self.send(conn, {'type': 'configured', 'streams': streams})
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
    p.add_argument('--silent', action='store_true', help='say nothing once streaming')
    p.add_argument('--fault', choices=['oversize', 'bad-json'], help='answer the hello with this')
    p.add_argument('--bytewise', action='store_true', help='write every record one byte at a time')
    p.add_argument('--then', default='', help='status,log,bye: sent after configured')
    args = p.parse_args()

    headset = Headset(args)
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(('127.0.0.1', args.port))
    server.listen(1)
    emit({'listening': server.getsockname()[1]})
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
