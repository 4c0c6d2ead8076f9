"""A pyzmq peer speaking the Omnicept framing with protoc-generated classes.

Arguments: the folder holding omnicept_pb2.py, the endpoint to connect to.
It sends one EyeTracking message as a single frame and one as two frames,
then reads one single-frame and one split message and prints what it parsed.
"""
import struct
import sys

import zmq

sys.path.insert(0, sys.argv[1])
import omnicept_pb2 as pb  # noqa: E402


def header_for(message_type, body):
    h = pb.ProtoPackageDeclaration(message_type=message_type, message_version=1,
                                   message_length=len(body), sender="runtime",
                                   destination="client", message_version_ex="1.0.0")
    h.sensor_info.device_id.id = "eye-0"
    h.sensor_info.device_id.sub_id = "both"
    h.sensor_info.location = "Headset"
    return h.SerializeToString()


def main():
    context = zmq.Context()
    socket = context.socket(zmq.PAIR)
    socket.setsockopt(zmq.LINGER, 0)
    socket.setsockopt(zmq.RCVTIMEO, 10000)
    socket.connect(sys.argv[2])

    for openness, split in ((0.25, False), (0.75, True)):
        eye = pb.ProtoEyeTracking()
        eye.left_gaze.x = -0.5
        eye.left_eye_openness = openness
        eye.timestamp.system_time.seconds = 2
        eye.timestamp.system_time.nanos = 1999
        body = eye.SerializeToString()
        header = header_for(9, body)
        if split:
            socket.send_multipart([header, body])
        else:
            socket.send(struct.pack("<I", len(header)) + header + body)

    for mode in ("single", "split"):
        parts = socket.recv_multipart()
        if mode == "single":
            frame = parts[-1]
            (n,) = struct.unpack("<I", frame[:4])
            header_bytes, body = frame[4:4 + n], frame[4 + n:]
        else:
            header_bytes, body = parts[-2], parts[-1]
        header = pb.ProtoPackageDeclaration()
        header.ParseFromString(header_bytes)
        subscriptions = pb.ProtoSubscriptionList()
        subscriptions.ParseFromString(body)
        print(mode, header.message_type, header.sender, header.message_length,
              header.HasField("sensor_info") and header.sensor_info.HasField("device_id"),
              ",".join(str(s.message_type) for s in subscriptions.subscriptions), flush=True)
    socket.close()
    context.term()


main()
