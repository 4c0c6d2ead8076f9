#!/usr/bin/python3
"""A stand-in for the desktop portal's Settings interface, for tests.

Run under dbus-run-session:
    dbus-run-session -- /usr/bin/python3 fake_settings_portal.py MODE

MODE is one of:
    gnome-off   enable-animations false
    gnome-on    enable-animations true
    kde-zero    AnimationDurationFactor 0.0 (GNOME's key unknown)
    read-only   only the older Read method, enable-animations false
    absent      the portal's name is never taken
    hang        ReadOne and Read are never answered
Prints "ready PID ADDRESS" once it is serving; SIGTERM, or its parent going
away, ends it.
"""
import ctypes
import os
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

mode = sys.argv[1]
values = {
    "gnome-off": {("org.gnome.desktop.interface", "enable-animations"): dbus.Boolean(False)},
    "gnome-on": {("org.gnome.desktop.interface", "enable-animations"): dbus.Boolean(True)},
    "kde-zero": {("org.kde.kdeglobals.KDE", "AnimationDurationFactor"): dbus.Double(0.0)},
    "read-only": {("org.gnome.desktop.interface", "enable-animations"): dbus.Boolean(False)},
}.get(mode, {})


class NotFound(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.portal.Error.NotFound"


class Settings(dbus.service.Object):
    def lookup(self, namespace, key):
        found = values.get((str(namespace), str(key)))
        if found is None:
            raise NotFound("Requested setting not found")
        return found

    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "error"))
    def ReadOne(self, namespace, key, reply, error):
        if mode == "hang":
            return
        if mode == "read-only":
            error(dbus.DBusException("no such method", name="org.freedesktop.DBus.Error.UnknownMethod"))
            return
        try:
            reply(self.lookup(namespace, key))
        except dbus.DBusException as e:
            error(e)

    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v",
                         async_callbacks=("reply", "error"))
    def Read(self, namespace, key, reply, error):
        if mode == "hang":
            return
        try:
            # The older method wraps the value in one more variant.
            value = self.lookup(namespace, key)
            reply(type(value)(value, variant_level=2))
        except dbus.DBusException as e:
            error(e)


# Gone with the test even when it is killed.
ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
if mode != "absent":
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    Settings(bus, "/org/freedesktop/portal/desktop")
loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
print("ready %d %s" % (os.getpid(), os.environ["DBUS_SESSION_BUS_ADDRESS"]), flush=True)
loop.run()
