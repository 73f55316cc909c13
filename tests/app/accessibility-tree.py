#!/usr/bin/python3
"""Reads an application's windows through AT-SPI, as a screen reader does (python3-gi, gir1.2-atspi-2.0, and
an accessibility bus: run-desktop-services.sh --accessibility).

  accessibility-tree.py print APPLICATION
      Prints the windows of the application (its AT-SPI name) as a screen reader walks them: every element that
      shows, one a line, "role: name — description [states]", indented under the element it belongs to;
      containers without a name are walked through.

  accessibility-tree.py open-window APPLICATION WINDOW [--expect NAME]... -- COMMAND [ARGS...]
      Listens as a screen reader does, runs COMMAND (which opens the window), and checks that the application
      announces the window's activation, lists a window named WINDOW among its children, showing, visible and
      active, with an element named NAME showing under it for each --expect, and that the keyboard focus lands
      on an element inside it. Prints the tree and each check; exit status 0 when every check holds.

  accessibility-tree.py element APPLICATION WINDOW TEXT [--name]
      Finds the first element showing in the application's open window named WINDOW whose name holds TEXT and
      prints it as "role: name [states]" with every state it has, in AT-SPI's words, or with --name its name
      alone, as it is. Exit status 1 when no element matches.

  accessibility-tree.py do-action APPLICATION WINDOW NAME ACTION
      Does the action named ACTION (AT-SPI's name, "Toggle", "Press", "SetFocus") of the element named NAME
      showing in the application's open window named WINDOW, as a screen reader or voice control does. Prints
      the actions it offers; exit status 1 when there is no such element or it does not offer the action.
      The application acts on it once it has answered: watch for its effect.

  accessibility-tree.py tab-to APPLICATION WINDOW TEXT
      Presses Tab in the application's open window (xdotool) until the keyboard focus is on an element whose
      name holds TEXT, at most 40 times, waiting after each press for the focus to move. Prints each element
      the focus lands on; exit status 0 when it reached the element.
"""
import subprocess
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

STATES_SHOWN = [
    (Atspi.StateType.FOCUSED, "focused"),
    (Atspi.StateType.ACTIVE, "active"),
    (Atspi.StateType.EXPANDABLE, None),
    (Atspi.StateType.CHECKED, "checked"),
]
CONTAINER_ROLES = {"filler", "panel", "unknown"}


def states_of(element):
    states = element.get_state_set()
    shown = []
    for state, word in STATES_SHOWN:
        if state == Atspi.StateType.EXPANDABLE:
            if states.contains(state):
                shown.append("expanded" if states.contains(Atspi.StateType.EXPANDED) else "collapsed")
        elif states.contains(state):
            shown.append(word)
    if not states.contains(Atspi.StateType.SENSITIVE):
        shown.append("dimmed")
    return shown


def shows(element):
    states = element.get_state_set()
    return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.VISIBLE)


def children(element):
    try:
        count = element.get_child_count()
    except GLib.Error:
        return []
    found = []
    for index in range(count):
        try:
            child = element.get_child_at_index(index)
        except GLib.Error:
            continue
        if child is not None:
            found.append(child)
    return found


def application(name, seconds=10):
    deadline = time.monotonic() + seconds
    while True:
        desktop = Atspi.get_desktop(0)
        for app in children(desktop):
            if app.get_name() == name:
                return app
        if time.monotonic() > deadline:
            return None
        time.sleep(0.2)


def describe(element):
    line = "%s: %s" % (element.get_role_name(), element.get_name())
    description = element.get_description()
    if description:
        line += " \u2014 " + description
    states = states_of(element)
    if states:
        line += " [" + ", ".join(states) + "]"
    return line


def print_tree(element, depth=0, out=sys.stdout):
    for child in children(element):
        if not shows(child):
            continue
        if child.get_role_name() in CONTAINER_ROLES and not child.get_name():
            print_tree(child, depth, out)
            continue
        print("  " * depth + describe(child), file=out)
        print_tree(child, depth + 1, out)


def descendants(element):
    for child in children(element):
        yield child
        yield from descendants(child)


def is_inside(element, ancestor):
    # AT-SPI keeps one object per element: the same element is the same object.
    while element is not None:
        if element == ancestor:
            return True
        element = element.get_parent()
    return False


def print_application(name):
    app = application(name)
    if app is None:
        print("no application named %s on the accessibility bus" % name)
        return 1
    print("application: %s" % name)
    print_tree(app, 1)
    return 0


def open_window(app_name, window_name, expected, command):
    activations = []
    focused = []

    def on_event(event):
        if event.type.startswith("window:activate"):
            activations.append(event.source)
        elif event.detail1 == 1:
            focused.append(event.source)

    listener = Atspi.EventListener.new(on_event)
    listener.register("window:activate")
    listener.register("object:state-changed:focused")
    # The registry tells the application of the listeners before the window opens.
    loop = GLib.MainLoop()
    GLib.timeout_add(500, loop.quit)
    loop.run()

    subprocess.run(command, check=False)
    deadline = time.monotonic() + 10

    def wait():
        if time.monotonic() > deadline or (activations and focused):
            loop.quit()
            return False
        return True

    GLib.timeout_add(100, wait)
    loop.run()
    # Events that follow the first ones (the focus handed on within the window, the window's content laid out
    # again as it appears) arrive within a moment.
    GLib.timeout_add(1000, loop.quit)
    loop.run()

    results = []

    def check(what, holds):
        results.append(holds)
        print("%s: %s" % ("ok" if holds else "FAILED", what))

    app = application(app_name)
    check("the application %s is on the accessibility bus" % app_name, app is not None)
    if app is None:
        return 1
    windows = [child for child in children(app) if child.get_name() == window_name]
    window = windows[0] if windows else None
    check('the application lists a window named "%s"' % window_name, window is not None)
    if window is None:
        print_tree(app, 1)
        return 1
    print("application: %s" % app_name)
    print("  " + describe(window))
    print_tree(window, 2)
    states = window.get_state_set()
    check("it is a window (role %s)" % window.get_role_name(), window.get_role_name() in {"window", "frame"})
    for state, word in [(Atspi.StateType.SHOWING, "showing"), (Atspi.StateType.VISIBLE, "visible"),
                        (Atspi.StateType.ACTIVE, "active")]:
        check("it is %s" % word, states.contains(state))
    check("its opening is announced (window:activate)",
          any(source.get_name() == window_name for source in activations))
    for name in expected:
        check('"%s" shows in it' % name,
              any(element.get_name() == name and shows(element) for element in descendants(window)))
    inside = [element for element in descendants(window)
              if element.get_state_set().contains(Atspi.StateType.FOCUSED)]
    check("the keyboard focus is on an element inside it%s" % (
        " (%s)" % describe(inside[0]) if inside else ""), bool(inside))
    check("a focus event came from inside it", any(is_inside(source, window) for source in focused))
    listener.deregister("window:activate")
    listener.deregister("object:state-changed:focused")
    return 0 if all(results) else 1


def open_window_element(app_name, window_name):
    app = application(app_name)
    if app is None:
        print("no application named %s on the accessibility bus" % app_name, file=sys.stderr)
        return None
    for child in children(app):
        if child.get_name() == window_name and shows(child):
            return child
    print('%s has no window named "%s" showing' % (app_name, window_name), file=sys.stderr)
    return None


def all_states(element):
    states = element.get_state_set()
    return [Atspi.StateType(value).value_nick for value in range(Atspi.StateType.LAST_DEFINED)
            if states.contains(Atspi.StateType(value))]


def print_element(app_name, window_name, text, name_only):
    window = open_window_element(app_name, window_name)
    if window is None:
        return 1
    for element in descendants(window):
        if shows(element) and text in (element.get_name() or ""):
            if name_only:
                sys.stdout.write(element.get_name())
            else:
                print("%s: %s [%s]" % (element.get_role_name(), element.get_name(), ", ".join(all_states(element))))
            return 0
    print('no element named with "%s" shows in "%s"' % (text, window_name), file=sys.stderr)
    return 1


def action_names(element):
    # Debian 12's binding has only the deprecated name of the call.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            return [Atspi.Action.get_action_name(element, index)
                    for index in range(Atspi.Action.get_n_actions(element))]
        except GLib.Error:
            return []


def do_action(app_name, window_name, name, action):
    window = open_window_element(app_name, window_name)
    if window is None:
        return 1
    found = [element for element in descendants(window) if element.get_name() == name and shows(element)]
    if not found:
        print('no element named "%s" shows in "%s"' % (name, window_name), file=sys.stderr)
        return 1
    element = found[0]
    names = action_names(element)
    print("%s offers: %s" % (describe(element), ", ".join(names)))
    if action not in names:
        print("it offers no action %s" % action, file=sys.stderr)
        return 1
    if not Atspi.Action.do_action(element, names.index(action)):
        print("the application refused %s" % action, file=sys.stderr)
        return 1
    print("done: %s" % action)
    return 0


def tab_to(app_name, window_name, text):
    window = open_window_element(app_name, window_name)
    if window is None:
        return 1
    focused = []

    def on_event(event):
        if event.detail1 == 1:
            focused.append(event.source)

    listener = Atspi.EventListener.new(on_event)
    listener.register("object:state-changed:focused")
    loop = GLib.MainLoop()
    # The registry tells the application of the listener before the first press.
    GLib.timeout_add(500, loop.quit)
    loop.run()
    reached = False
    for _ in range(40):
        focused.clear()
        subprocess.run(["xdotool", "key", "Tab"], check=False)
        deadline = time.monotonic() + 5

        def wait():
            if focused or time.monotonic() > deadline:
                loop.quit()
                return False
            return True

        GLib.timeout_add(50, wait)
        loop.run()
        if not focused:
            print("the focus did not move", file=sys.stderr)
            break
        element = focused[-1]
        print(describe(element))
        if text in (element.get_name() or "") and is_inside(element, window):
            reached = True
            break
    listener.deregister("object:state-changed:focused")
    return 0 if reached else 1


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "print":
        return print_application(arguments[1])
    if len(arguments) >= 4 and arguments[0] == "open-window" and "--" in arguments:
        split = arguments.index("--")
        options, command = arguments[3:split], arguments[split + 1:]
        expected = []
        while options:
            if options[0] != "--expect" or len(options) < 2:
                break
            expected.append(options[1])
            options = options[2:]
        if not options and command:
            return open_window(arguments[1], arguments[2], expected, command)
    if len(arguments) in (4, 5) and arguments[0] == "element" and arguments[4:] in ([], ["--name"]):
        return print_element(arguments[1], arguments[2], arguments[3], len(arguments) == 5)
    if len(arguments) == 5 and arguments[0] == "do-action":
        return do_action(*arguments[1:])
    if len(arguments) == 4 and arguments[0] == "tab-to":
        return tab_to(*arguments[1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
