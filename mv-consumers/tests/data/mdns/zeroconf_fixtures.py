# Writes the zeroconf fixtures: what python3-zeroconf puts on the wire when it
# announces VRChat's services, built with its own record classes (no network).
#   /usr/bin/python3 zeroconf_fixtures.py DIR   writes DIR/zeroconf_*.bin
#   /usr/bin/python3 zeroconf_fixtures.py       prints "name hex" lines
import socket
import sys

from zeroconf import DNSOutgoing, DNSQuestion, ServiceInfo, const

INSTANCE = "VRChat-Client-ABC123"


def info(service_type, port, address):
    return ServiceInfo(
        service_type + ".",
        f"{INSTANCE}.{service_type}.",
        addresses=[socket.inet_aton(address)],
        port=port,
        properties={"txtvers": "1"},
        server=f"{INSTANCE}.local.",
    )


def announce(infos):
    out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA)
    for i in infos:
        out.add_answer_at_time(i.dns_pointer(), 0)
    for i in infos:
        out.add_additional_answer(i.dns_service())
        out.add_additional_answer(i.dns_text())
        for a in i.dns_addresses():
            out.add_additional_answer(a)
    (packet,) = out.packets()
    return packet


def browse():
    out = DNSOutgoing(const._FLAGS_QR_QUERY)
    out.add_question(DNSQuestion("_oscjson._tcp.local.", const._TYPE_PTR, const._CLASS_IN))
    out.add_question(DNSQuestion("_osc._udp.local.", const._TYPE_PTR, const._CLASS_IN))
    (packet,) = out.packets()
    return packet


FIXTURES = {
    # The OSCQuery service alone, on 127.0.0.1 port 9001.
    "zeroconf_oscjson": announce([info("_oscjson._tcp.local", 9001, "127.0.0.1")]),
    # Both services as VRChat announces them, the OSC port first, on a LAN
    # address, so the right PTR, SRV and A records must be picked.
    "zeroconf_both": announce([
        info("_osc._udp.local", 9000, "192.168.1.5"),
        info("_oscjson._tcp.local", 9001, "192.168.1.5"),
    ]),
    # A browse query for both service types.
    "zeroconf_browse": browse(),
}

if __name__ == "__main__":
    if len(sys.argv) > 1:
        for name, packet in FIXTURES.items():
            with open(f"{sys.argv[1]}/{name}.bin", "wb") as f:
                f.write(packet)
    else:
        for name, packet in FIXTURES.items():
            print(name, packet.hex())
