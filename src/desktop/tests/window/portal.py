#!/usr/bin/python3
"""A fake desktop portal for the test's private session bus: it owns
org.freedesktop.portal.Desktop and answers FileChooser.OpenFile the way the
real portal does, through a Request object whose Response signal goes to the
caller alone. No dialog is shown: the test queues each answer beforehand
with Answer(response, uris) and reads back what OpenFile received with
Calls() (a JSON list), both on the interface org.tavro.test.Portal. A call
with no answer queued ends as "other" (response 2). Prints "ready" once the
name is owned.

GTK_USE_PORTAL=1 turns GIO to the portal as well, in the program and in the
browser's processes: every socket connection asks ProxyResolver.Lookup
(an error there fails the connection, the driver's included) and the network
monitor asks NetworkMonitor.GetStatus. Both answer as a plain desktop would:
no proxy, full network.
"""
import json

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
CHOOSER = "org.freedesktop.portal.FileChooser"
PROXY = "org.freedesktop.portal.ProxyResolver"
NETWORK = "org.freedesktop.portal.NetworkMonitor"
VERSIONS = {CHOOSER: 3, PROXY: 1, NETWORK: 3}
REQUEST = "org.freedesktop.portal.Request"
CONTROL = "org.tavro.test.Portal"


def plain(value):
    """Turns D-Bus values into JSON-friendly ones."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, int)):
        return int(value)
    if isinstance(value, bytes):
        return bytes(value).rstrip(b"\0").decode("utf-8", "replace")
    if isinstance(value, str):
        return str(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return repr(value)


class Request(dbus.service.Object):
    """One pending OpenFile; it lives until its Response is sent or the
    caller closes it."""

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.closed = False

    @dbus.service.method(REQUEST)
    def Close(self):
        self.closed = True
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.answers = []
        self.calls = []

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent_window, title, options, sender=None):
        self.calls.append({"sender": str(sender), "parent_window": str(parent_window), "title": str(title),
                           "options": plain(options)})
        # The handle the portal API promises: the caller's unique name
        # without its ":" and with "." as "_", then the caller's token.
        token = str(options.get("handle_token", f"t{len(self.calls)}"))
        handle = f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"
        request = Request(self.bus, handle)
        response, uris = self.answers.pop(0) if self.answers else (2, [])
        GLib.timeout_add(100, self.respond, request, handle, sender, response, uris)
        return dbus.ObjectPath(handle)

    def respond(self, request, handle, sender, response, uris):
        if request.closed:
            return False
        request.remove_from_connection()
        # Sent to the caller alone: GTK subscribes without a match rule on
        # the bus, so a broadcast would never reach it.
        msg = dbus.lowlevel.SignalMessage(handle, REQUEST, "Response")
        msg.set_destination(sender)
        # "uris" is always there, empty unless a file was picked, as the real
        # portal sends it: GTK 3 reads it without looking whether it came.
        results = {"uris": dbus.Array(uris if response == 0 else [], signature="s")}
        msg.append(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"), signature="ua{sv}")
        self.bus.send_message(msg)
        return False

    @dbus.service.method(PROXY, in_signature="s", out_signature="as")
    def Lookup(self, uri):
        return ["direct://"]

    @dbus.service.method(NETWORK, out_signature="a{sv}")
    def GetStatus(self):
        return {"available": True, "metered": False, "connectivity": dbus.UInt32(4)}

    @dbus.service.method(NETWORK, in_signature="su", out_signature="b")
    def CanReach(self, hostname, port):
        return True

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"version": dbus.UInt32(VERSIONS[iface])} if iface in VERSIONS else {}

    @dbus.service.method(CONTROL, in_signature="uas")
    def Answer(self, response, uris):
        self.answers.append((int(response), [str(u) for u in uris]))

    @dbus.service.method(CONTROL, out_signature="s")
    def Calls(self):
        return json.dumps(self.calls, ensure_ascii=False)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus)
    name = dbus.service.BusName(NAME, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, portal


if __name__ == "__main__":
    main()
