"""The UDP side of a fake MV Link headset, for tests on loopback only.

Binds a UDP socket on --host (127.0.0.1) and prints "port N". A Query frame
gets an Announce from that socket. After a HelloUdp frame of --session-id it
streams to that frame's source address: camera frames cut into FrameFrag
fragments on channel 1 with rising ids (from the JPEG files given with
--jpeg, in turn), eye values as Params schema 2 on channel 2 at 120 Hz, face
values as Params schema 1 on channel 3 at 60 Hz; every Ping of the session
gets a Pong echoing t1_us with its own receive and send times.

--stream-to HOST:PORT streams at once to that address with --session-id,
without waiting for a HelloUdp (no control side needed).

Fault switches: --drop-every N and --dup-every N (every N-th fragment sent is
dropped, or sent twice), --reorder (the fragments of each frame go out last
first), --old-timestamps (camera frames stamped 1 s in the past),
--foreign-session (every other camera frame carries another session id),
--oversize (every camera frame is followed by a datagram of --oversize-bytes,
4000 by default, larger than any receive buffer for 1400-byte frames),
--second-source (every other camera frame goes out from 127.0.0.2).

Once --frames camera frames are out it prints one JSON line of what it did
and sends an end marker (a Blob frame with payload "end"); in --stream-to
mode it then exits.
"""
import argparse
import json
import math
import select
import socket
import struct
import sys
import time

HEADER = struct.Struct('<2sBBBBHIQQHH')
FRAG = struct.Struct('<IHHIBBH')
PARAMS = struct.Struct('<HHI')
TIMES = struct.Struct('<QQQ')
FRAGMENT_BYTES = 1352

FRAME_FRAG, PARAMS_KIND, PING, PONG, HELLO_UDP, QUERY, ANNOUNCE, BLOB = 1, 2, 3, 4, 5, 8, 9, 10

START = time.monotonic_ns()


def clock_us():
    # Starts at 10 s, so timestamps set back by a second stay positive.
    return (time.monotonic_ns() - START) // 1000 + 10_000_000


def frame(kind, sub=b'', payload=b'', session=0, seq=0, ts=None, flags=0, channel=0):
    header_len = HEADER.size + len(sub)
    ts = clock_us() if ts is None else ts
    head = HEADER.pack(b'VM', 1, kind, flags, channel, header_len, session, seq, ts, len(payload), 0)
    return head + sub + payload


def parse(datagram):
    """(kind, session id, sub-header bytes, payload) of a well-formed frame, else None."""
    if len(datagram) < HEADER.size:
        return None
    magic, version, kind, _flags, _channel, header_len, session, _seq, _ts, length, _ = HEADER.unpack_from(datagram)
    if magic != b'VM' or version != 1 or header_len > len(datagram) or length != len(datagram) - header_len:
        return None
    return kind, session, datagram[HEADER.size:header_len], datagram[header_len:]


class Headset:
    def __init__(self, args):
        self.args = args
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((args.host, args.port))
        self.second = None
        if args.second_source:
            self.second = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.second.bind(('127.0.0.2', 0))
        self.jpegs = [open(path, 'rb').read() for path in args.jpeg]
        self.target = None
        self.seq = 0
        self.frame_id = args.first_id
        self.frames_sent = 0
        self.report = dict(frames=0, fragments=0, fragments_dropped=0, frames_with_loss=0,
                           duplicates=0, duplicates_after_completion=0, foreign=0, second_source=0)
        self.finished = False

    def next_seq(self):
        self.seq += 1
        return self.seq

    def send(self, data, sock=None):
        (sock or self.sock).sendto(data, self.target)

    # --- Answers -------------------------------------------------------------

    def on_datagram(self, data, source):
        parsed = parse(data)
        if parsed is None:
            return
        kind, session, sub, _payload = parsed
        if kind == QUERY:
            announce = dict(name=self.args.name, version='0.9.1', sid=self.args.sid, paired=self.args.paired,
                            busy=self.args.busy, port=self.args.tcp_port)
            body = json.dumps(announce, separators=(',', ':')).encode()
            self.sock.sendto(frame(ANNOUNCE, payload=body, seq=self.next_seq()), source)
        elif kind == HELLO_UDP and session == self.args.session_id and self.target is None:
            self.target = source
        elif kind == PING and session == self.args.session_id and len(sub) >= TIMES.size:
            t2 = clock_us()
            t1, _, _ = TIMES.unpack_from(sub)
            pong = TIMES.pack(t1, t2, clock_us())
            self.sock.sendto(frame(PONG, pong, session=session, seq=self.next_seq()), source)

    # --- Streams --------------------------------------------------------------

    def send_camera_frame(self):
        a = self.args
        data = self.jpegs[self.frames_sent % len(self.jpegs)]
        count = max(1, -(-len(data) // FRAGMENT_BYTES))
        ts = clock_us() - (1_000_000 if a.old_timestamps else 0)
        session = a.session_id
        if a.foreign_session and self.frames_sent % 2 == 1:
            session = (a.session_id + 1) & 0xFFFFFFFF
            self.report['foreign'] += 1
        sock = None
        if self.second is not None and self.frames_sent % 2 == 1:
            sock = self.second
            self.report['second_source'] += 1
        order = list(range(count))
        if a.reorder:
            order.reverse()
        sent = []  # (index, copies) as they go out
        for index in order:
            self.report['fragments'] += 1
            n = self.report['fragments']
            if a.drop_every and n % a.drop_every == 0:
                self.report['fragments_dropped'] += 1
                continue
            copies = 2 if a.dup_every and n % a.dup_every == 0 else 1
            sub = FRAG.pack(self.frame_id, index, count, len(data), 1, 0, 0)
            piece = data[index * FRAGMENT_BYTES:(index + 1) * FRAGMENT_BYTES]
            datagram = frame(FRAME_FRAG, sub, piece, session=session, seq=self.next_seq(), ts=ts, channel=1)
            for _ in range(copies):
                self.send(datagram, sock)
            sent.append((index, copies))
        if len(sent) < count:
            self.report['frames_with_loss'] += 1
        for position, (_index, copies) in enumerate(sent):
            if copies == 2:
                self.report['duplicates'] += 1
                # The copy of the fragment that completed its frame comes after
                # the frame was handed out.
                if len(sent) == count and position == len(sent) - 1:
                    self.report['duplicates_after_completion'] += 1
        if a.oversize:
            self.send(frame(BLOB, payload=b'\0' * (a.oversize_bytes - HEADER.size), session=a.session_id,
                            seq=self.next_seq()))
        self.frame_id = (self.frame_id + 1) & 0xFFFFFFFF
        self.frames_sent += 1
        self.report['frames'] += 1

    def send_eyes(self, t):
        gaze_x = math.sin(t * 2 * math.pi * 0.5) * 0.4
        gaze = [gaze_x, 0.1, -1.0]
        openness = 0.05 if (t % 4.0) < 0.15 else 0.8  # a blink every 4 s
        values = [1.0, 0.0] + gaze * 4 + [0.0, 0.0, 0.0, openness, openness, 0.0]
        payload = struct.pack('<20f', *values)
        sub = PARAMS.pack(2, len(values), 0)
        self.send(frame(PARAMS_KIND, sub, payload, session=self.args.session_id, seq=self.next_seq(), channel=2))

    def send_face(self, t):
        values = [0.5 + 0.5 * math.sin(t + i * 0.1) for i in range(88)]
        payload = struct.pack('<88f', *values)
        sub = PARAMS.pack(1, len(values), 0)
        self.send(frame(PARAMS_KIND, sub, payload, session=self.args.session_id, seq=self.next_seq(), channel=3))

    def finish(self):
        print(json.dumps(self.report), flush=True)
        self.send(frame(BLOB, payload=b'end', session=self.args.session_id, seq=self.next_seq()))
        self.finished = True

    def run(self):
        a = self.args
        print(f'port {self.sock.getsockname()[1]}', flush=True)
        periods = {'camera': 1.0 / a.fps, 'eyes': 1.0 / 120, 'face': 1.0 / 60}
        due = {}
        while True:
            now = time.monotonic()
            streaming = self.target is not None and not self.finished
            if streaming and not due:
                due = {name: now for name in periods}
            if streaming:
                for name, at in due.items():
                    if at <= now:
                        due[name] = max(at + periods[name], now - periods[name])
                        if name == 'camera' and self.jpegs:
                            self.send_camera_frame()
                            if a.frames and self.frames_sent >= a.frames:
                                self.finish()
                                if a.stream_to:
                                    return
                                break
                        elif name == 'eyes' and not a.no_params:
                            self.send_eyes(now)
                        elif name == 'face' and not a.no_params:
                            self.send_face(now)
            wait = max(0.0, min(due.values()) - time.monotonic()) if streaming else 0.5
            readable, _, _ = select.select([self.sock], [], [], wait)
            if readable:
                data, source = self.sock.recvfrom(65536)
                self.on_datagram(data, source)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--host', default='127.0.0.1')
    p.add_argument('--port', type=int, default=0)
    p.add_argument('--session-id', type=int, default=1)
    p.add_argument('--name', default='Fake Frame')
    p.add_argument('--sid', default='fake-sid-0001')
    p.add_argument('--tcp-port', type=int, default=6868)
    p.add_argument('--paired', action='store_true')
    p.add_argument('--busy', action='store_true')
    p.add_argument('--jpeg', action='append', default=[])
    p.add_argument('--fps', type=float, default=60)
    p.add_argument('--frames', type=int, default=0)
    p.add_argument('--first-id', type=int, default=0)
    p.add_argument('--no-params', action='store_true')
    p.add_argument('--drop-every', type=int, default=0)
    p.add_argument('--dup-every', type=int, default=0)
    p.add_argument('--reorder', action='store_true')
    p.add_argument('--old-timestamps', action='store_true')
    p.add_argument('--foreign-session', action='store_true')
    p.add_argument('--oversize', action='store_true')
    p.add_argument('--oversize-bytes', type=int, default=4000)
    p.add_argument('--second-source', action='store_true')
    p.add_argument('--stream-to')
    args = p.parse_args()
    headset = Headset(args)
    if args.stream_to:
        host, port = args.stream_to.rsplit(':', 1)
        headset.target = (host, int(port))
    try:
        headset.run()
    except KeyboardInterrupt:
        pass


if __name__ == '__main__':
    sys.exit(main())
