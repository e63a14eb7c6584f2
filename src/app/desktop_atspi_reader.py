#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Reads the desktop run's dialogs through AT-SPI, as a screen reader does, and prints what it
# finds. Started by desktop_test (DesktopAccessibility) under a virtual X server and a
# session bus of their own: it starts the accessibility bus, then the command it is given,
# which drives the run and names each stop on its standard output as a line "ATSPI <stop>",
# then waits for a line on its standard input. At each stop this prints the accessible tree
# of the application and the focus and name events seen since the stop before.
# Usage: desktop_atspi_reader.py <application name> <command...>
import os
import subprocess
import sys

import pyatspi
from gi.repository import GLib

app_name = sys.argv[1]
command = sys.argv[2:]
focus_events = []
last_focus = None
failures = []


def describe(accessible):
    text = "%s '%s'" % (accessible.getRoleName(), accessible.name)
    if accessible.description:
        text += " description='%s'" % accessible.description
    states = accessible.getState()
    if not states.contains(pyatspi.STATE_SHOWING):
        text += " (not showing)"
    if states.contains(pyatspi.STATE_FOCUSED):
        text += " (focused)"
    return text


def tree(accessible, depth, lines):
    line = "  " * depth + describe(accessible)
    try:
        shown = accessible.queryText().getText(0, -1)
        line += " text='%s'" % (shown.split("\n")[0] + ("..." if "\n" in shown else ""))
    except NotImplementedError:
        pass
    lines.append(line)
    for i in range(accessible.childCount):
        child = accessible.getChildAtIndex(i)
        if child is not None:
            tree(child, depth + 1, lines)


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == app_name:
            return app
    return None


# Listened for as a screen reader does; Qt's bridge sends only the events that someone
# listens for, and the client library's cache of names follows the name events.
def on_focus(event):
    global last_focus
    if event.detail1 == 1:
        last_focus = describe(event.source)
        focus_events.append("focus event: " + last_focus)


def on_name(event):
    focus_events.append("name event: " + describe(event.source))


def focused(accessible):
    """The innermost object with the focus under accessible, or None."""
    for i in range(accessible.childCount):
        child = accessible.getChildAtIndex(i)
        found = focused(child) if child is not None else None
        if found is not None:
            return found
    return accessible if accessible.getState().contains(pyatspi.STATE_FOCUSED) else None


def when_settled(stop, give_go_ahead, waited=0):
    """Prints the stop once the focus event for the object that has the focus is in (it
    reaches the bus a little after the run's own line), or after ten seconds."""
    app = application()
    holder = focused(app) if app is not None else None
    if waited < 10000 and (holder is None or describe(holder) != last_focus):
        GLib.timeout_add(100, lambda: when_settled(stop, give_go_ahead, waited + 100) and False)
        return
    # Whatever else the move of the focus brings (names) comes with it or before.
    GLib.timeout_add(200, lambda: print_stop(stop, give_go_ahead) and False)


def print_stop(stop, give_go_ahead):
    app = application()
    print("== " + stop)
    if app is None:
        print("no application named '%s' on the accessibility bus" % app_name)
        failures.append(stop)
    else:
        lines = []
        tree(app, 0, lines)
        print("\n".join(lines))
    for event in focus_events:
        print(event)
    focus_events.clear()
    sys.stdout.flush()
    give_go_ahead()


child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
pending = b""


def go_ahead():
    child.stdin.write(b"go\n")
    child.stdin.flush()


def on_output(fd, condition):
    global pending
    data = os.read(fd, 65536)
    if not data:
        pyatspi.Registry.stop()
        return False
    pending += data
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        text = line.decode("utf-8", "replace")
        if text.startswith("ATSPI "):
            when_settled(text[6:], go_ahead)
        else:
            print("run: " + text)
    return True


pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")
GLib.io_add_watch(child.stdout.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                  on_output)
pyatspi.Registry.start()
status = child.wait()
print("run status %d" % status)
sys.exit(1 if failures or status != 0 else 0)
