#!/usr/bin/python3
"""Locks, unlocks and reads the Secret Service's default collection on the session bus, as a user's desktop
does (python3-dbus; gnome-keyring-daemon, as run-desktop-services.sh --keyring runs it).

  keyring-control.py locked
      Prints "locked" or "unlocked": the default collection's Locked property. Exit status 1 when the service has
      no default collection.
  keyring-control.py lock
      Locks the default collection through the Secret Service's Lock; exit status 0 once it reads back locked.
  keyring-control.py unlock
      Unlocks the default collection with the password on standard input, as the desktop's login does: one bus
      connection opens a "plain" session and hands the password to gnome-keyring's
      UnlockWithMasterPassword through it. Prints "unlocked MICROSECONDS", the wall-clock time (microseconds
      since the epoch, as bash's EPOCHREALTIME without its point) at which the call returned; exit status 0 once
      the collection reads back unlocked.
  keyring-control.py create LABEL
      Makes a keyring named LABEL with the password on standard input, as gnome-keyring's prompt for a new
      keyring does (its CreateWithMasterPassword, through a "plain" session on the same connection), and prints
      its object path. gnome-keyring does not make a new keyring the default unless it is named "login".
  keyring-control.py secret SERVICE ACCOUNT
      Prints in hexadecimal the secret of the item stored with the attributes "service" and "account" (through
      a "plain" session). Exit status 1 when there is no such item, 3 when it is locked, 4 when there are several.
  keyring-control.py items
      Prints the object path of every item in every collection, one a line, sorted (the collections' Items
      property, which the service gives for locked collections too).
  keyring-control.py alias NAME
      Prints the object path of the collection the alias NAME stands for ("/" for none: ReadAlias).
  keyring-control.py alias NAME PATH
      Points the alias NAME at the collection PATH ("/" clears it), as a keyring manager's "Set as Default"
      does for "default" (SetAlias, which sends no signal). Prints "aliased MICROSECONDS", the wall-clock time at
      which the call returned (as unlock prints it); exit status 0 once the alias reads back as PATH.
"""
import sys
import time

import dbus

BUS_NAME = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
PROPERTIES = "org.freedesktop.DBus.Properties"
GNOME_KEYRING = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"
EXIT_MISSING, EXIT_USAGE, EXIT_LOCKED, EXIT_SEVERAL = 1, 2, 3, 4


def service_of(bus):
    return dbus.Interface(bus.get_object(BUS_NAME, SERVICE_PATH), SERVICE)


def property_of(bus, path, interface, name):
    return dbus.Interface(bus.get_object(BUS_NAME, path), PROPERTIES).Get(interface, name)


def default_collection(bus):
    path = str(service_of(bus).ReadAlias("default"))
    return None if path == "/" else path


def is_locked(bus, path):
    return bool(property_of(bus, path, COLLECTION, "Locked"))


def plain_session(bus):
    _, session = service_of(bus).OpenSession("plain", dbus.String("", variant_level=1))
    return session


def locked_state(bus):
    path = default_collection(bus)
    if path is None:
        print("no default collection", file=sys.stderr)
        return EXIT_MISSING
    print("locked" if is_locked(bus, path) else "unlocked")
    return 0


def lock(bus):
    path = default_collection(bus)
    if path is None:
        print("no default collection", file=sys.stderr)
        return EXIT_MISSING
    service_of(bus).Lock(dbus.Array([dbus.ObjectPath(path)], signature="o"))
    if not is_locked(bus, path):
        print("%s is still unlocked after Lock" % path, file=sys.stderr)
        return 1
    return 0


def master_password(bus, password):
    # The session belongs to the connection that opened it: the password goes through the same one.
    return dbus.Struct((plain_session(bus), dbus.ByteArray(b""), dbus.ByteArray(password), "text/plain"),
                       signature="oayays")


def gnome_keyring(bus):
    return dbus.Interface(bus.get_object(BUS_NAME, SERVICE_PATH), GNOME_KEYRING)


def unlock(bus):
    password = sys.stdin.buffer.read()
    path = default_collection(bus)
    if path is None:
        print("no default collection", file=sys.stderr)
        return EXIT_MISSING
    gnome_keyring(bus).UnlockWithMasterPassword(dbus.ObjectPath(path), master_password(bus, password))
    returned = time.time_ns() // 1000
    if is_locked(bus, path):
        print("%s is still locked after UnlockWithMasterPassword" % path, file=sys.stderr)
        return 1
    print("unlocked %d" % returned)
    return 0


def create(bus, label):
    password = sys.stdin.buffer.read()
    properties = dbus.Dictionary({"org.freedesktop.Secret.Collection.Label": dbus.String(label)}, signature="sv")
    print(str(gnome_keyring(bus).CreateWithMasterPassword(properties, master_password(bus, password))))
    return 0


def secret(bus, service_name, account):
    unlocked, locked = service_of(bus).SearchItems({"service": service_name, "account": account})
    if locked and not unlocked:
        print("the item is locked", file=sys.stderr)
        return EXIT_LOCKED
    if not unlocked:
        print("no item", file=sys.stderr)
        return EXIT_MISSING
    if len(unlocked) + len(locked) > 1:
        print("%d items" % (len(unlocked) + len(locked)), file=sys.stderr)
        return EXIT_SEVERAL
    secrets = service_of(bus).GetSecrets(unlocked, plain_session(bus))
    _, _, value, _ = secrets[unlocked[0]]
    print(bytes(value).hex())
    return 0


def items(bus):
    paths = []
    for collection in property_of(bus, SERVICE_PATH, SERVICE, "Collections"):
        paths.extend(str(item) for item in property_of(bus, collection, COLLECTION, "Items"))
    for path in sorted(paths):
        print(path)
    return 0


def read_alias(bus, name):
    print(str(service_of(bus).ReadAlias(name)))
    return 0


def set_alias(bus, name, path):
    service_of(bus).SetAlias(name, dbus.ObjectPath(path))
    returned = time.time_ns() // 1000
    now = str(service_of(bus).ReadAlias(name))
    if now != path:
        print("the alias %s reads back as %s" % (name, now), file=sys.stderr)
        return 1
    print("aliased %d" % returned)
    return 0


def main(arguments):
    commands = {("locked", 0): locked_state, ("lock", 0): lock, ("unlock", 0): unlock, ("secret", 2): secret,
                ("items", 0): items, ("create", 1): create, ("alias", 1): read_alias, ("alias", 2): set_alias}
    command = commands.get((arguments[0], len(arguments) - 1)) if arguments else None
    if command is None:
        print(__doc__, file=sys.stderr)
        return EXIT_USAGE
    try:
        return command(dbus.SessionBus(), *arguments[1:])
    except dbus.DBusException as error:
        print("keyring-control: %s" % error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
