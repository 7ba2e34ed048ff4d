"""A Secret Service on the session bus with just what libsecret uses, for testing how Murn meets a
locked keyring. Its one collection (the "default" alias) starts locked with --locked; every unlock
goes through a prompt whose answer --prompt fixes:

  accept   the prompt unlocks what was asked and completes
  dismiss  the prompt completes as dismissed, nothing unlocked
  never    the prompt never completes unless the caller dismisses it
  later    the prompt waits until the service gets SIGUSR1, then unlocks as accept does
  fail     the prompt cannot be shown (Prompt() answers an error)

Each call is appended to --log as one line (the method name, then details), so a test can tell
which calls were made. Prints "ready" once it owns org.freedesktop.secrets.

Run with /usr/bin/python3 (python3-gi from Debian)."""

import argparse
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg name="algorithm" type="s" direction="in"/><arg name="input" type="v" direction="in"/>
      <arg name="output" type="v" direction="out"/><arg name="result" type="o" direction="out"/>
    </method>
    <method name="CreateCollection">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="alias" type="s" direction="in"/>
      <arg name="collection" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="locked" type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="unlocked" type="ao" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <method name="Lock">
      <arg name="objects" type="ao" direction="in"/>
      <arg name="locked" type="ao" direction="out"/><arg name="Prompt" type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg name="items" type="ao" direction="in"/><arg name="session" type="o" direction="in"/>
      <arg name="secrets" type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="out"/>
    </method>
    <method name="SetAlias">
      <arg name="name" type="s" direction="in"/><arg name="collection" type="o" direction="in"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="Delete"><arg name="prompt" type="o" direction="out"/></method>
    <method name="SearchItems">
      <arg name="attributes" type="a{ss}" direction="in"/><arg name="results" type="ao" direction="out"/>
    </method>
    <method name="CreateItem">
      <arg name="properties" type="a{sv}" direction="in"/><arg name="secret" type="(oayays)" direction="in"/>
      <arg name="replace" type="b" direction="in"/>
      <arg name="item" type="o" direction="out"/><arg name="prompt" type="o" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg name="Prompt" type="o" direction="out"/></method>
    <method name="GetSecret">
      <arg name="session" type="o" direction="in"/><arg name="secret" type="(oayays)" direction="out"/>
    </method>
    <method name="SetSecret"><arg name="secret" type="(oayays)" direction="in"/></method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="readwrite"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg name="window-id" type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg name="dismissed" type="b"/><arg name="result" type="v"/></signal>
  </interface>
</node>
"""

NODE = Gio.DBusNodeInfo.new_for_xml(XML)
IFACE = {i.name.rsplit(".", 1)[1]: i for i in NODE.interfaces}
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
ALIAS = ROOT + "/aliases/default"  # libsecret stores through the alias's own path
LOCKED_ERROR = "org.freedesktop.Secret.Error.IsLocked"


class Fake:
    def __init__(self, conn, args):
        self.conn = conn
        self.mode = args.prompt
        self.log_path = args.log
        self.locked = args.locked
        self.items = {}  # path -> {"attrs": {..}, "label": str, "secret": bytes}
        self.next_id = 1
        self.prompts = {}  # path -> (objects to unlock, registration id)
        self.waiting = []  # prompts shown in the "later" mode, not answered yet
        for spec in args.item:
            attrs_text, _, secret = spec.partition("=")
            attrs = dict(pair.split(":", 1) for pair in attrs_text.split(","))
            self.add_item(attrs, "item", secret.encode())
        self.register(ROOT, "Service")
        self.register(COLLECTION, "Collection")
        self.register(ALIAS, "Collection")

    # ---- plumbing ----
    def log(self, line):
        with open(self.log_path, "a") as f:
            f.write(line + "\n")

    def register(self, path, iface):
        return self.conn.register_object(path, IFACE[iface], self.on_call, self.on_get, None)

    def add_item(self, attrs, label, secret):
        path = f"{COLLECTION}/{self.next_id}"
        self.next_id += 1
        self.items[path] = {"attrs": dict(attrs), "label": label, "secret": secret,
                            "reg": self.register(path, "Item")}
        return path

    def matching(self, wanted):
        return [p for p, it in self.items.items() if all(it["attrs"].get(k) == v for k, v in wanted.items())]

    def set_locked(self, value):
        self.locked = value
        for path in [COLLECTION, *self.items]:
            iface = "Collection" if path == COLLECTION else "Item"
            changed = GLib.Variant("(sa{sv}as)", (IFACE[iface].name, {"Locked": GLib.Variant("b", value)}, []))
            self.conn.emit_signal(None, path, "org.freedesktop.DBus.Properties", "PropertiesChanged", changed)

    def secret_struct(self, path, session):
        return (session, b"", self.items[path]["secret"], "text/plain")

    # ---- properties ----
    def on_get(self, conn, sender, path, iface, name):
        if iface.endswith(".Service"):
            return GLib.Variant("ao", [COLLECTION])
        if iface.endswith(".Collection"):
            return {"Items": GLib.Variant("ao", list(self.items)), "Label": GLib.Variant("s", "Login"),
                    "Locked": GLib.Variant("b", self.locked), "Created": GLib.Variant("t", 0),
                    "Modified": GLib.Variant("t", 0)}[name]
        item = self.items[path]
        return {"Locked": GLib.Variant("b", self.locked), "Attributes": GLib.Variant("a{ss}", item["attrs"]),
                "Label": GLib.Variant("s", item["label"]), "Created": GLib.Variant("t", 0),
                "Modified": GLib.Variant("t", 0)}[name]

    # ---- methods ----
    def on_call(self, conn, sender, path, iface, method, params, inv):
        kind = iface.rsplit(".", 1)[1]
        handler = getattr(self, f"{kind}_{method}", None)
        if handler is None:
            self.log(f"{kind}.{method} unsupported")
            inv.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", f"{method} is not faked")
            return
        try:
            handler(path, params.unpack(), inv)
        except Exception as e:  # a fault of the fake must not leave the caller waiting
            self.log(f"{kind}.{method} failed: {e!r}")
            inv.return_dbus_error("org.freedesktop.DBus.Error.Failed", repr(e))

    def Service_OpenSession(self, path, p, inv):
        algorithm, _ = p
        self.log(f"OpenSession {algorithm}")
        if algorithm != "plain":
            inv.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "only plain")
            return
        session = f"{ROOT}/session/{self.next_id}"
        self.next_id += 1
        self.register(session, "Session")
        inv.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), session)))

    def Session_Close(self, path, p, inv):
        inv.return_value(None)

    def Service_SearchItems(self, path, p, inv):
        (wanted,) = p
        found = self.matching(wanted)
        self.log(f"SearchItems locked={self.locked} found={len(found)}")
        unlocked, locked = ([], found) if self.locked else (found, [])
        inv.return_value(GLib.Variant("(aoao)", (unlocked, locked)))

    def Collection_SearchItems(self, path, p, inv):
        (wanted,) = p
        inv.return_value(GLib.Variant("(ao)", (self.matching(wanted),)))

    def Service_ReadAlias(self, path, p, inv):
        (name,) = p
        inv.return_value(GLib.Variant("(o)", (COLLECTION if name == "default" else "/",)))

    def Service_Lock(self, path, p, inv):
        (objects,) = p
        self.log("Lock")
        self.set_locked(True)
        inv.return_value(GLib.Variant("(aoo)", (objects, "/")))

    def Service_Unlock(self, path, p, inv):
        (objects,) = p
        self.log(f"Unlock {len(objects)} locked={self.locked}")
        if not self.locked:
            inv.return_value(GLib.Variant("(aoo)", (objects, "/")))
            return
        prompt = f"{ROOT}/prompt/{self.next_id}"
        self.next_id += 1
        self.prompts[prompt] = (list(objects), self.register(prompt, "Prompt"))
        inv.return_value(GLib.Variant("(aoo)", ([], prompt)))

    def Service_GetSecrets(self, path, p, inv):
        items, session = p
        self.log(f"GetSecrets locked={self.locked}")
        out = {} if self.locked else {i: self.secret_struct(i, session) for i in items if i in self.items}
        inv.return_value(GLib.Variant("(a{o(oayays)})", (out,)))

    def Item_GetSecret(self, path, p, inv):
        (session,) = p
        self.log(f"GetSecret locked={self.locked}")
        if self.locked:
            inv.return_dbus_error(LOCKED_ERROR, "Cannot get secret of a locked object")
            return
        inv.return_value(GLib.Variant("((oayays))", (self.secret_struct(path, session),)))

    def Item_Delete(self, path, p, inv):
        self.log(f"Item.Delete locked={self.locked}")
        if self.locked:
            inv.return_dbus_error(LOCKED_ERROR, "Cannot delete a locked object")
            return
        self.conn.unregister_object(self.items.pop(path)["reg"])
        inv.return_value(GLib.Variant("(o)", ("/",)))

    def Collection_CreateItem(self, path, p, inv):
        props, secret, replace = p
        self.log(f"CreateItem locked={self.locked}")
        if self.locked:
            inv.return_dbus_error(LOCKED_ERROR, "Cannot create an item in a locked collection")
            return
        attrs = props.get("org.freedesktop.Secret.Item.Attributes", {})
        label = props.get("org.freedesktop.Secret.Item.Label", "")
        existing = [q for q in self.items if self.items[q]["attrs"] == attrs] if replace else []
        if existing:
            item = existing[0]
            self.items[item].update(label=label, secret=bytes(secret[2]))
        else:
            item = self.add_item(attrs, label, bytes(secret[2]))
        inv.return_value(GLib.Variant("(oo)", (item, "/")))

    def Prompt_Prompt(self, path, p, inv):
        self.log(f"Prompt {self.mode}")
        if self.mode == "fail":
            inv.return_dbus_error("org.freedesktop.DBus.Error.Failed", "no prompter is available")
            return
        inv.return_value(None)
        if self.mode == "accept":
            self.accept(path)
        elif self.mode == "dismiss":
            self.complete(path, True, GLib.Variant("ao", []))
        elif self.mode == "later":
            self.waiting.append(path)

    def answer_waiting(self):
        self.log("answered late")
        for path in self.waiting:
            self.accept(path)
        self.waiting = []
        return GLib.SOURCE_CONTINUE

    def accept(self, path):
        objects, _ = self.prompts[path]
        self.set_locked(False)
        self.complete(path, False, GLib.Variant("ao", objects))

    def Prompt_Dismiss(self, path, p, inv):
        self.log("Dismiss")
        inv.return_value(None)
        self.complete(path, True, GLib.Variant("ao", []))

    def complete(self, path, dismissed, result):
        self.conn.emit_signal(None, path, IFACE["Prompt"].name, "Completed",
                              GLib.Variant("(bv)", (dismissed, result)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--prompt", choices=["accept", "dismiss", "never", "later", "fail"], default="accept")
    parser.add_argument("--locked", action="store_true")
    parser.add_argument("--item", action="append", default=[],
                        help="attr:value,attr:value=SECRET, an item of the collection")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    loop = GLib.MainLoop()
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    fake = Fake(conn, args)

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("name lost", file=sys.stderr, flush=True)
        loop.quit()

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, fake.answer_waiting)
    Gio.bus_own_name_on_connection(conn, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE, acquired, lost)
    fake.log("started")
    loop.run()


if __name__ == "__main__":
    main()
