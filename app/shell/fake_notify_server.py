#!/usr/bin/python3
"""A stand-in desktop notification service for the notifier's tests.

Serves org.freedesktop.Notifications on the session bus and logs every call
as one JSON line. With --hold FILE, a Notify call is answered only once FILE
exists (or after 10 seconds, logged as "held-timeout"), so a test can show
that the caller did not wait for the answer.
"""
import argparse
import json
import os
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, log, hold):
        super().__init__(bus, PATH)
        self.log = log
        self.hold = hold
        self.next_id = 1

    def write(self, record):
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        held = None
        if self.hold:
            deadline = time.monotonic() + 10
            while not os.path.exists(self.hold) and time.monotonic() < deadline:
                time.sleep(0.01)
            held = "held-released" if os.path.exists(self.hold) else "held-timeout"
        nid = int(replaces_id) if replaces_id else self.next_id
        if not replaces_id:
            self.next_id += 1
        # The picture's hint has had three names over the protocol's versions.
        image = next((hints[k] for k in ("image-data", "image_data", "icon_data") if k in hints),
                     None)
        picture = f"{int(image[0])}x{int(image[1])}" if image is not None else None
        self.write({"call": "Notify", "app_name": str(app_name), "replaces_id": int(replaces_id),
                    "summary": str(summary), "body": str(body), "id": nid, "held": held,
                    "image": picture})
        return dbus.UInt32(nid)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.write({"call": "CloseNotification", "id": int(nid)})

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "tests", "1", "1.2")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--hold")
    a = p.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    server = Server(bus, a.log, a.hold)
    with open(a.ready, "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del name, server


if __name__ == "__main__":
    main()
