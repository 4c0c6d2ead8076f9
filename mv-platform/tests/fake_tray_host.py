#!/usr/bin/python3
"""A stand-in desktop for the notification-area icon: the
StatusNotifierWatcher, a host that shows items, and the notification server,
on the session bus.

    dbus-run-session -- sh -c '/usr/bin/python3 fake_tray_host.py --icon icon.png & tray_demo'

When an item registers, the host reads its properties and writes its icon
(--icon), prints its menu with the check mark, and clicks: Activate, then
SecondaryActivate, ContextMenu and Scroll (which must send nothing), then
"clicked" on every menu item in order. Whenever the item says its menu
changed, the menu is printed again. A moment later the watcher restarts (a
new owner of its name), and the item must register again. Notes are
printed as they come.

Options:
    --icon PATH            write the item's icon as a PNG
    --no-host              the watcher reports that no host is registered
    --watcher-after SECS   take the watcher name only after SECS seconds
    --host-only            no watcher of our own: register as a host with the
                           watcher already on the bus, and follow its items
    --no-restart           do not restart the watcher
    --abuse                also send calls of wrong types and unknown methods,
                           printing each error that comes back
    --no-clicks            show items without clicking them: something else
                           (dbus-send, a person) plays the user
Prints "ready PID ADDRESS" once it serves; SIGTERM, or its parent going
away, ends it.
"""
import argparse
import ctypes
import os
import signal
import struct
import sys
import zlib

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"

parser = argparse.ArgumentParser()
parser.add_argument("--icon")
parser.add_argument("--no-host", action="store_true")
parser.add_argument("--watcher-after", type=float, default=0)
parser.add_argument("--host-only", action="store_true")
parser.add_argument("--no-restart", action="store_true")
parser.add_argument("--abuse", action="store_true")
parser.add_argument("--no-clicks", action="store_true")
args = parser.parse_args()


def say(text):
    print(text, flush=True)


def write_png(path, width, height, argb):
    rows = b""
    for y in range(height):
        rows += b"\0"
        for x in range(width):
            a, r, g, b = argb[4 * (y * width + x):4 * (y * width + x) + 4]
            rows += bytes((r, g, b, a))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


class Host:
    """Shows the items it hears of: reads them, prints them, clicks them."""

    def __init__(self, bus):
        self.bus = bus
        self.items = {}
        bus.add_signal_receiver(self.layout_updated, "LayoutUpdated", MENU, path="/MenuBar", sender_keyword="sender")
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    def owner_changed(self, name, old, new):
        if name in self.items and not new:
            del self.items[name]
            say("item gone %s" % name)

    def item_registered(self, service, again=False):
        name = service.split("/")[0]
        self.items[name] = self.bus.get_name_owner(name)
        GLib.idle_add(self.show, name, again)

    def show(self, name, again):
        item = self.bus.get_object(name, "/StatusNotifierItem", introspect=False)
        props = item.GetAll(ITEM, dbus_interface=PROPS)
        tooltip = props["ToolTip"]
        say("properties: Category=%s Id=%s Title=%s Status=%s ToolTip=%s ItemIsMenu=%s Menu=%s" % (
            props["Category"], props["Id"], props["Title"], props["Status"], tooltip[2],
            "true" if props["ItemIsMenu"] else "false", props["Menu"]))
        for width, height, data in props["IconPixmap"]:
            data = bytes(data)
            say("icon %dx%d fnv1a64 0x%016x" % (width, height, fnv1a64(data)))
            if args.icon and not again:
                write_png(args.icon, width, height, data)
                say("icon written to %s" % args.icon)
        self.print_menu(name, str(props["Menu"]))
        if not again and not args.no_clicks:
            self.click(name, item, str(props["Menu"]))
        return False

    def print_menu(self, name, path="/MenuBar"):
        menu = self.bus.get_object(name, path, introspect=False)
        revision, (root, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        say("menu (revision %d):" % revision)
        for child in children:
            cid, p, _ = child
            if p.get("type") == "separator":
                say("  %d ----" % cid)
            elif p.get("toggle-type") == "checkmark":
                say("  %d [%s] %s" % (cid, "x" if p.get("toggle-state") == 1 else " ", p["label"]))
            else:
                say("  %d %s" % (cid, p["label"]))
        say("end of menu")

    def layout_updated(self, revision, parent, sender=None):
        for name, owner in list(self.items.items()):
            if owner == sender:
                GLib.idle_add(lambda n=name: self.print_menu(n) and False)

    def click(self, name, item, menu_path):
        say("calling Activate")
        item.Activate(10, 20, dbus_interface=ITEM)
        say("calling SecondaryActivate, ContextMenu and Scroll")
        item.SecondaryActivate(10, 20, dbus_interface=ITEM)
        item.ContextMenu(10, 20, dbus_interface=ITEM)
        item.Scroll(1, "vertical", dbus_interface=ITEM)
        menu = self.bus.get_object(name, menu_path, introspect=False)
        revision, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        for cid, _, _ in children:
            say("clicking %d" % cid)
            menu.Event(cid, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface=MENU)
        if args.abuse:
            self.abuse(item, menu)
        say("clicks done")
        if WATCHER_STATE.get("serving") and not args.no_restart:
            GLib.timeout_add(300, restart_watcher)

    def abuse(self, item, menu):
        def expect_error(label, call):
            try:
                call()
                say("accepted %s" % label)
            except dbus.exceptions.DBusException as e:
                say("refused %s: %s" % (label, e.get_dbus_name()))

        expect_error("Activate(ss)", lambda: item.Activate("a", "b", dbus_interface=ITEM))
        expect_error("Activate()", lambda: item.Activate(dbus_interface=ITEM))
        expect_error("Explode()", lambda: item.Explode(dbus_interface=ITEM))
        expect_error("Get(Nonsense)", lambda: item.Get(ITEM, "Nonsense", dbus_interface=PROPS))
        expect_error("Set(Id)", lambda: item.Set(ITEM, "Id", dbus.String("x", variant_level=1),
                                                        dbus_interface=PROPS))
        expect_error("Event(s,s,v,u)", lambda: menu.Event("1", "clicked", dbus.Int32(0, variant_level=1),
                                                         dbus.UInt32(0), dbus_interface=MENU))
        expect_error("GetLayout(99)", lambda: menu.GetLayout(99, -1, dbus.Array([], signature="s"),
                                                            dbus_interface=MENU))
        expect_error("Event(99 clicked)", lambda: menu.Event(99, "clicked", dbus.Int32(0, variant_level=1),
                                                            dbus.UInt32(0), dbus_interface=MENU))
        expect_error("Event(1 hovered)", lambda: menu.Event(1, "hovered", dbus.Int32(0, variant_level=1),
                                                           dbus.UInt32(0), dbus_interface=MENU))
        errors = menu.EventGroup(dbus.Array([(dbus.Int32(99), "clicked", dbus.Int32(0, variant_level=1),
                                              dbus.UInt32(0))], signature="(isvu)"), dbus_interface=MENU)
        say("EventGroup(99 clicked) unknown ids: %s" % ",".join(str(int(i)) for i in errors))
        expect_error("Frobnicate()", lambda: menu.Frobnicate(dbus_interface=MENU))
        for label, obj, interface in (("item", item, ITEM), ("menu", menu, MENU)):
            xml = str(obj.Introspect(dbus_interface="org.freedesktop.DBus.Introspectable"))
            whole = xml.startswith("<!DOCTYPE") and xml.rstrip().endswith("</node>")
            say("introspected %s: %s" % (label, "ok" if whole and ('"%s"' % interface) in xml and PROPS in xml
                                         else "bad: " + xml))


class Watcher(dbus.service.Object):
    def __init__(self, bus, again):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.again = again
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(str(service))
        say("%s %s host=%s" % ("registered again" if self.again else "registered", service,
                               "no" if args.no_host else "yes"))
        if not args.no_host:
            host.item_registered(str(service), self.again)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if name == "IsStatusNotifierHostRegistered":
            return dbus.Boolean(not args.no_host)
        if name == "RegisteredStatusNotifierItems":
            return dbus.Array(self.items, signature="s")
        if name == "ProtocolVersion":
            return dbus.Int32(0)
        raise dbus.exceptions.DBusException("no property " + name,
                                            name="org.freedesktop.DBus.Error.UnknownProperty")


class Notifications(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        say("note from %s: %s | %s" % (app, summary, body))
        return dbus.UInt32(1)


WATCHER_STATE = {}


def take_watcher(bus, again):
    WATCHER_STATE["object"] = Watcher(bus, again)
    WATCHER_STATE["name"] = dbus.service.BusName(WATCHER, bus)
    WATCHER_STATE["serving"] = True
    return False


def restart_watcher():
    say("watcher restarting")
    old = WATCHER_STATE["object"]
    old.remove_from_connection()
    bus.release_name(WATCHER)
    WATCHER_STATE.pop("name", None)
    fresh = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    WATCHER_STATE["bus"] = fresh
    take_watcher(fresh, True)
    return False


# Gone with the test even when it is killed.
ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
host = Host(bus)
notifications_name = dbus.service.BusName("org.freedesktop.Notifications", bus)
Notifications(bus, "/org/freedesktop/Notifications")
if args.host_only:
    bus.add_signal_receiver(lambda service: host.item_registered(str(service)), "StatusNotifierItemRegistered",
                            WATCHER)
    # The watcher may have been started just before us.
    for _ in range(100):
        if bus.name_has_owner(WATCHER):
            break
        GLib.usleep(50000)
    watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher", introspect=False)
    watcher.RegisterStatusNotifierHost("org.freedesktop.Notifications", dbus_interface=WATCHER)
    for service in watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=PROPS):
        host.item_registered(str(service))
elif args.watcher_after > 0:
    GLib.timeout_add(int(args.watcher_after * 1000), take_watcher, bus, False)
else:
    take_watcher(bus, False)
loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
say("ready %d %s" % (os.getpid(), os.environ["DBUS_SESSION_BUS_ADDRESS"]))
loop.run()
