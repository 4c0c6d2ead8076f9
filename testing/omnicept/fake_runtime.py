"""A fake HP Omnicept runtime on loopback, for tests and demonstrations.

A pyzmq handshake socket (ROUTER by default) and two bound PAIR data sockets
speak the Omnicept framing with the classes that `protoc --python_out` makes
of omnicept/tests/data/omnicept.proto (generated into a temporary folder
unless --pb-dir names a folder that already holds omnicept_pb2.py).

Scripts (--script), each answering the client's session request:
  accept          ACCEPT naming the data sockets, FINALIZE after the client's
                  acknowledgement, then one EyeTracking message on the data socket
  reject          a rejection with --reason
  silent-accept   ACCEPT, then silence
  finalize-first  FINALIZE before any ACCEPT
  ipc-endpoint    an ACCEPT naming an ipc:// data endpoint
  silent          no answer at all

With --eye-hz the accept script streams after the session instead: it
answers the subscription list with --answer, sends EyeTracking messages at
--eye-hz (gaze x sweeping, pupil and openness changing; paused for
--pause-ms after --pause-at-ms) and 4 × 2 CameraImage messages of format 6
at --camera-hz, until the client sends module signal 20; Ctrl+C sends signal
20 to the client before the fake exits.

It prints "listening <port>" once bound, then one line per message it gets,
and serves one session (--once) or until stopped.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import zmq

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_DIR = os.path.join(HERE, "..", "..", "omnicept", "tests", "data")


def load_classes(pb_dir):
    if pb_dir is None:
        pb_dir = tempfile.mkdtemp(prefix="omnicept-fake-")
        subprocess.run(["/usr/bin/protoc", "-I" + SCHEMA_DIR, "-I/usr/include", "--python_out=" + pb_dir,
                        os.path.join(SCHEMA_DIR, "omnicept.proto")], check=True)
    sys.path.insert(0, pb_dir)
    import omnicept_pb2  # noqa: E402
    return omnicept_pb2, pb_dir


class Runtime:
    def __init__(self, pb, args):
        self.pb = pb
        self.args = args
        self.context = zmq.Context()
        kinds = {"router": zmq.ROUTER, "rep": zmq.REP, "pair": zmq.PAIR}
        self.handshake = self.socket(kinds[args.socket])
        if args.curve:
            _, secret = zmq.curve_keypair()
            self.handshake.curve_server = True
            self.handshake.curve_secretkey = secret
        self.handshake.bind("tcp://127.0.0.1:%d" % args.port)
        self.port = int(self.handshake.getsockopt(zmq.LAST_ENDPOINT).decode().rsplit(":", 1)[1])
        self.to_client = self.socket(zmq.PAIR)
        self.from_client = self.socket(zmq.PAIR)
        self.in_uri = self.bind_any(self.to_client)
        self.out_uri = self.bind_any(self.from_client)

    def socket(self, kind):
        s = self.context.socket(kind)
        s.setsockopt(zmq.LINGER, 0)
        s.setsockopt(zmq.MAXMSGSIZE, 16 * 1024 * 1024)
        return s

    @staticmethod
    def bind_any(socket):
        socket.bind("tcp://127.0.0.1:*")
        return socket.getsockopt(zmq.LAST_ENDPOINT).decode()

    # ---- framing ----

    def frames_of(self, message_type, body):
        h = self.pb.ProtoPackageDeclaration(message_type=message_type, message_version=0,
                                            message_length=len(body), sender="runtime",
                                            message_version_ex="1.0.0")
        header = h.SerializeToString()
        if self.args.split:
            return [header, body]
        return [struct.pack("<I", len(header)) + header + body]

    def parse(self, parts):
        if self.args.split:
            header_bytes, body = parts[-2], parts[-1]
        else:
            frame = parts[-1]
            (n,) = struct.unpack("<I", frame[:4])
            header_bytes, body = frame[4:4 + n], frame[4 + n:]
        header = self.pb.ProtoPackageDeclaration()
        header.ParseFromString(header_bytes)
        return header, body

    def envelope_of(self, parts):
        return parts[:-2] if self.args.split else parts[:-1]

    def answer(self, envelope, signal):
        self.handshake.send_multipart(envelope + self.frames_of(5, signal.SerializeToString()))

    # ---- script ----

    def signal(self, code, **fields):
        s = self.pb.ProtoSessionControlSignal(signal=code, **fields)
        return s

    def accept(self, in_uri=None):
        return self.signal(20, connection_id=self.args.connection_id, endpoint_uuid="fake-endpoint-uuid",
                           endpoint_in_uri=in_uri or self.in_uri, endpoint_out_uri=self.out_uri,
                           endpoint_abi_version="1.1.0")

    def serve_one(self):
        accepted = False
        while True:
            if not self.handshake.poll(self.args.idle_ms):
                return False
            parts = self.handshake.recv_multipart()
            header, body = self.parse(parts)
            envelope = self.envelope_of(parts)
            got = self.pb.ProtoSessionControlSignal()
            got.ParseFromString(body)
            print("got type %d sender %s signal %d name %s versions %s abi %s uuid %s"
                  % (header.message_type, header.sender, got.signal, got.connection_name,
                     ",".join(str(v) for v in got.handshake_versions) or "-", got.endpoint_abi_version or "-",
                     got.endpoint_uuid or "-"), flush=True)
            script = self.args.script
            if got.signal == 10:
                if script == "accept" or script == "silent-accept":
                    self.answer(envelope, self.accept())
                    accepted = True
                elif script == "reject":
                    self.answer(envelope, self.signal(30, reason_for_rejection=self.args.reason,
                                                      handshake_versions=[2, 3]))
                    return True
                elif script == "finalize-first":
                    self.answer(envelope, self.signal(50))
                    return True
                elif script == "ipc-endpoint":
                    self.answer(envelope, self.accept(in_uri="ipc:///tmp/omnicept-fake-runtime"))
                    return True
            elif got.signal == 40 and accepted and script == "accept":
                self.answer(envelope, self.signal(50))
                self.after_session()
                return True

    def after_session(self):
        if self.args.eye_hz > 0:
            self.stream()
            return
        eye = self.pb.ProtoEyeTracking()
        eye.left_eye_openness = 0.5
        eye.right_eye_openness = 0.75
        self.to_client.send_multipart(self.frames_of(9, eye.SerializeToString()))
        # What the client sends on its data socket, if it sends within a moment.
        if self.from_client.poll(self.args.data_wait_ms):
            header, body = self.parse(self.from_client.recv_multipart())
            print("data type %d sender %s bytes %d" % (header.message_type, header.sender, len(body)), flush=True)

    def stream(self):
        import math
        import time
        states = {"Unknown": 0, "Rejected": 1, "Pending": 2, "Approved": 3}
        start = time.monotonic()
        eye_period = 1.0 / self.args.eye_hz
        camera_period = 1.0 / self.args.camera_hz if self.args.camera_hz > 0 else None
        next_eye = start
        next_camera = start
        pause_from = start + self.args.pause_at_ms / 1000.0 if self.args.pause_ms > 0 else None
        pause_until = pause_from + self.args.pause_ms / 1000.0 if pause_from else None
        frame = 0
        try:
            while True:
                now = time.monotonic()
                wait_ms = max(0, int(1000 * (min(next_eye, next_camera if camera_period else next_eye) - now)))
                if self.from_client.poll(wait_ms):
                    header, body = self.parse(self.from_client.recv_multipart())
                    print("data type %d sender %s bytes %d" % (header.message_type, header.sender, len(body)),
                          flush=True)
                    if header.message_type == 24:
                        wanted = self.pb.ProtoSubscriptionList()
                        wanted.ParseFromString(body)
                        answer = self.pb.ProtoSubscriptionResultList()
                        for sub in wanted.subscriptions:
                            r = answer.subscription_results.add()
                            r.result = states[self.args.answer]
                            r.subscription.message_type = sub.message_type
                        self.to_client.send_multipart(self.frames_of(42, answer.SerializeToString()))
                    elif header.message_type == 6:
                        stop = self.pb.ProtoModuleControlSignal()
                        stop.ParseFromString(body)
                        if stop.signal == 20:
                            print("client stopped the session", flush=True)
                            return
                    continue
                now = time.monotonic()
                if now >= next_eye:
                    next_eye += eye_period
                    if not (pause_from and pause_from <= now < pause_until):
                        t = now - start
                        eye = self.pb.ProtoEyeTracking()
                        eye.left_gaze.x = eye.right_gaze.x = 0.5 * math.sin(t)
                        eye.left_gaze.y = eye.right_gaze.y = 0.2
                        eye.left_gaze_confidence = eye.right_gaze_confidence = 1.0
                        eye.left_pupil_dilation = eye.right_pupil_dilation = 4.75 + 3.25 * math.sin(t / 2)
                        eye.left_pupil_dilation_confidence = eye.right_pupil_dilation_confidence = 1.0
                        eye.left_eye_openness = eye.right_eye_openness = 1.0 if int(t) % 4 else 0.0
                        eye.left_eye_openness_confidence = eye.right_eye_openness_confidence = 1.0
                        self.to_client.send_multipart(self.frames_of(9, eye.SerializeToString()))
                if camera_period and now >= next_camera:
                    next_camera += camera_period
                    frame += 1
                    image = self.pb.ProtoCameraImage(format=6, width=4, height=2, frame_number=frame,
                                                     image_data=bytes((frame + i) % 256 for i in range(32)))
                    self.to_client.send_multipart(self.frames_of(37, image.SerializeToString()))
        except KeyboardInterrupt:
            self.to_client.send_multipart(self.frames_of(6, self.pb.ProtoModuleControlSignal(signal=20)
                                                         .SerializeToString()))
            print("sent module signal 20", flush=True)
            time.sleep(0.2)  # let the signal leave before the sockets close
            raise

    def close(self):
        for s in (self.handshake, self.to_client, self.from_client):
            s.close()
        self.context.term()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0, help="handshake port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--socket", choices=["router", "rep", "pair"], default="router")
    parser.add_argument("--script", default="accept",
                        choices=["accept", "reject", "silent-accept", "finalize-first", "ipc-endpoint", "silent"])
    parser.add_argument("--reason", default="Unsupported Handshake Version 2")
    parser.add_argument("--connection-id", default="fake-connection-1")
    parser.add_argument("--curve", action="store_true", help="the handshake socket demands CURVE security")
    parser.add_argument("--split", action="store_true", help="header and body in two frames")
    parser.add_argument("--once", action="store_true", help="serve one session, then exit")
    parser.add_argument("--idle-ms", type=int, default=60000, help="exit after this long without a message")
    parser.add_argument("--data-wait-ms", type=int, default=500)
    parser.add_argument("--eye-hz", type=float, default=0, help="stream EyeTracking at this rate after the session")
    parser.add_argument("--camera-hz", type=float, default=0, help="and CameraImage at this rate")
    parser.add_argument("--answer", choices=["Unknown", "Rejected", "Pending", "Approved"], default="Approved",
                        help="the answer to each subscription while streaming")
    parser.add_argument("--pause-at-ms", type=int, default=3000)
    parser.add_argument("--pause-ms", type=int, default=0, help="pause the eye stream this long")
    parser.add_argument("--pb-dir", help="a folder holding omnicept_pb2.py")
    args = parser.parse_args()

    pb, pb_dir = load_classes(args.pb_dir)
    runtime = Runtime(pb, args)
    print("listening %d" % runtime.port, flush=True)
    try:
        while runtime.serve_one() and not args.once:
            pass
    except KeyboardInterrupt:
        pass
    finally:
        runtime.close()
        if args.pb_dir is None:
            shutil.rmtree(pb_dir, ignore_errors=True)


main()
