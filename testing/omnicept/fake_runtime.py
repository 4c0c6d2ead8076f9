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
        eye = self.pb.ProtoEyeTracking()
        eye.left_eye_openness = 0.5
        eye.right_eye_openness = 0.75
        self.to_client.send_multipart(self.frames_of(9, eye.SerializeToString()))
        # What the client sends on its data socket, if it sends within a moment.
        if self.from_client.poll(self.args.data_wait_ms):
            header, body = self.parse(self.from_client.recv_multipart())
            print("data type %d sender %s bytes %d" % (header.message_type, header.sender, len(body)), flush=True)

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
