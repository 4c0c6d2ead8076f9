"""A TCP listener on 127.0.0.1 that answers the Omnicept probe badly on purpose.

Modes: silent (accepts and says nothing), garbage (an HTTP status line),
short-greeting (63 bytes of a greeting), major2 (a ZMTP 2 greeting),
big-command (a NULL greeting, then a command frame announcing 5000 bytes),
curve (a CURVE greeting).
Prints "listening <port>", serves one connection, and prints
"client sent <n> bytes" once the client closes it.
"""
import socket
import struct
import sys


def greeting(mechanism=b"NULL", major=3):
    g = bytearray(64)
    g[0] = 0xFF
    g[9] = 0x7F
    g[10] = major
    g[12:12 + len(mechanism)] = mechanism
    return bytes(g)


REPLIES = {
    "silent": b"",
    "garbage": b"HTTP/1.1 200 OK\r\n\r\n",
    "short-greeting": greeting()[:63],
    "major2": greeting(major=2),
    "big-command": greeting() + b"\x06" + struct.pack(">Q", 5000) + b"\x05READY" + b"x" * 100,
    "curve": greeting(b"CURVE"),
}


def main():
    reply = REPLIES[sys.argv[1]]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    print("listening %d" % listener.getsockname()[1], flush=True)
    connection, _ = listener.accept()
    connection.settimeout(30)
    if reply:
        connection.sendall(reply)
    received = 0
    while True:
        try:
            data = connection.recv(4096)
        except ConnectionResetError:
            # A client that closes with our bytes unread resets the connection.
            break
        if not data:
            break
        received += len(data)
    print("client sent %d bytes" % received, flush=True)
    connection.close()
    listener.close()


main()
