"""What a shown dialog holds, read over the accessibility bus (AT-SPI), as one JSON line.

    /usr/bin/python3 accessibility.py X Y WIDTH HEIGHT

prints {"texts": [{"text": ..., "focused": ...}], "buttons": [{"name": ..., "sensitive": ...,
"focused": ...}]} for the showing dialog of any application on the desktop's bus over the middle of
that rectangle of the screen (an X window's), or null while there is none. Only showing widgets
are listed. The dialog is found by its place, since its accessible name need not be its title (a
message box is named by its kind, such as "Warning"). Run it in the desktop's environment
(Desktop.dialog_contents does): GLib finds the accessibility bus through the session bus.
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

DIALOG_ROLES = {Atspi.Role.DIALOG, Atspi.Role.FILE_CHOOSER, Atspi.Role.ALERT}


def has(node, state):
    return node.get_state_set().contains(state)


def showing_window(rect):
    """The showing dialog over the middle of rect, the smallest if several are: a window's
    extents include the window manager's frame and need not match the X window's own."""
    x, y, width, height = rect
    middle_x, middle_y = x + width // 2, y + height // 2
    best, best_area = None, None
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        if application is None:
            continue
        for child in range(application.get_child_count()):
            window = application.get_child_at_index(child)
            if window is None or window.get_role() not in DIALOG_ROLES or not has(window, Atspi.StateType.SHOWING):
                continue
            box = window.get_extents(Atspi.CoordType.SCREEN)
            over = box.x <= middle_x < box.x + box.width and box.y <= middle_y < box.y + box.height
            if over and (best_area is None or box.width * box.height < best_area):
                best, best_area = window, box.width * box.height
    return best


def contents(window):
    texts, buttons, todo = [], [], [window]
    while todo:
        node = todo.pop()
        if node is None or not has(node, Atspi.StateType.SHOWING):
            continue
        role = node.get_role()
        if role == Atspi.Role.TEXT and has(node, Atspi.StateType.EDITABLE):
            texts.append({"text": Atspi.Text.get_text(node, 0, -1),
                          "focused": has(node, Atspi.StateType.FOCUSED)})
        elif role == Atspi.Role.PUSH_BUTTON and node.get_name():
            buttons.append({"name": node.get_name(), "sensitive": has(node, Atspi.StateType.SENSITIVE),
                            "focused": has(node, Atspi.StateType.FOCUSED)})
        todo.extend(node.get_child_at_index(i) for i in reversed(range(node.get_child_count())))
    return {"texts": texts, "buttons": buttons}


def main():
    try:
        window = showing_window(tuple(int(value) for value in sys.argv[1:5]))
        print(json.dumps(contents(window) if window else None))
    except gi.repository.GLib.Error:
        # The dialog went while it was being read.
        print("null")


if __name__ == "__main__":
    main()
