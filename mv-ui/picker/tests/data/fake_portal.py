#!/usr/bin/python3
"""A stand-in for the desktop portal's file chooser, for tests.

Run under dbus-run-session:
    dbus-run-session -- /usr/bin/python3 fake_portal.py ANSWERS.json CALLS.jsonl

ANSWERS.json is a list, one entry per OpenFile call in order:
    {"response": 0, "uris": ["file:///tmp/a%20b"]}   answered 20 ms later
    {"hold": true}                                   never answered (the caller cancels)
With the list used up, calls are answered with response 2.
Each call is appended to CALLS.jsonl as {"title", "options", "handle"}, and a
Close of a request as {"closed": handle}.
Prints "ready PID" once it owns org.freedesktop.portal.Desktop; SIGTERM, or
its parent going away, ends it.
"""
import ctypes
import json
import os
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

answers = json.load(open(sys.argv[1]))
calls_path = sys.argv[2]


def log(entry):
    with open(calls_path, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path

    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass

    @dbus.service.method("org.freedesktop.portal.Request")
    def Close(self):
        log({"closed": self.path})


class Chooser(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}",
                         out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        token = str(options.get("handle_token", "none"))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        log({"title": str(title), "handle": path,
             "options": {str(k): (bool(v) if isinstance(v, dbus.Boolean) else str(v)) for k, v in options.items()}})
        request = Request(bus, path)
        answer = answers.pop(0) if answers else {"response": 2}
        if answer.get("hold"):
            return dbus.ObjectPath(path)

        def respond():
            results = {}
            if "uris" in answer:
                results["uris"] = dbus.Array(answer["uris"], signature="s")
            request.Response(dbus.UInt32(answer["response"]), dbus.Dictionary(results, signature="sv"))
            return False

        GLib.timeout_add(20, respond)
        return dbus.ObjectPath(path)


# Gone with the test even when it is killed.
ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
Chooser(bus, "/org/freedesktop/portal/desktop")
loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
print("ready %d %s" % (os.getpid(), os.environ["DBUS_SESSION_BUS_ADDRESS"]), flush=True)
loop.run()
