"""A headset-side control peer on loopback for the control channel tests.

Listens on 127.0.0.1, prints its port, accepts one connection and plays the
scenario named on the command line. Records are struct.pack('<IB', n, kind)
followed by the payload. Checks of what the PC wrote print "ok" or
"mismatch: ..." on standard output.
"""
import json
import socket
import struct
import sys


def record(payload, kind=0):
    if isinstance(payload, str):
        payload = payload.encode()
    return struct.pack('<IB', len(payload), kind) + payload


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
        chunk = conn.recv(n - len(body))
        if not chunk:
            return None
        body += chunk
    return kind, body


def expect(conn, want):
    got = read_record(conn)
    if got == (0, want.encode()):
        print('ok', flush=True)
    else:
        print('mismatch: %r' % (got,), flush=True)


def main():
    scenario = sys.argv[1]
    server = socket.socket()
    server.bind(('127.0.0.1', 0))
    server.listen(1)
    print(server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    if scenario == 'split':
        whole = record('{"streams":[{"name":"face","width":400,"height":400,"fps":60}],"type":"configured"}')
        conn.sendall(whole[:len(whole) // 2])
        # The second half only after the PC says it saw no record yet.
        conn.recv(1)
        conn.sendall(whole[len(whole) // 2:])
    elif scenario == 'together':
        conn.sendall(record('{"type":"auth_ok","session_id":7}') + record('{"type":"bye"}'))
    elif scenario == 'too_large':
        conn.sendall(struct.pack('<IB', 65537, 0))
    elif scenario == 'short_close':
        conn.sendall(b'\x05\x00\x00')
        conn.close()
        return
    elif scenario == 'check_writes':
        hello = json.loads(read_record(conn)[1])
        ok = (list(hello) == ['type', 'proto', 'v', 'name', 'pc_id', 'nonce_pc'] and hello['type'] == 'hello'
              and hello['proto'] == 'mv-link' and hello['v'] == 1 and len(hello['nonce_pc']) == 32
              and hello['nonce_pc'] == hello['nonce_pc'].lower())
        print('ok' if ok else 'mismatch: %r' % (hello,), flush=True)
        expect(conn, '{"type":"stats","frames_ok":3,"frames_dropped":1,"loss_permille":250,"rtt_ms":null,"kbps":12.5}')
        expect(conn, '{"type":"configure","streams":[{"name":"eyes","channel":2}]}')
    elif scenario == 'close_while_writing':
        conn.close()
        return
    # Wait for the PC to close.
    conn.settimeout(10)
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


main()
