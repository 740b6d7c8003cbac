#!/usr/bin/python3
# A small GTK 3 window for the desk agent tests.
#   fixture_window.py form TITLE   button, entry, check box and a label the button changes
#   fixture_window.py many TITLE N  N named labels (a tree larger than the walk's limit)
#   fixture_window.py empty TITLE   nothing to act on
# FIXTURE_AT=x,y places the window there; FIXTURE_SIZE=w,h sizes it.
# Prints "shown" on standard output once the window is mapped.
import os
import sys

import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def form(window):
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
    label = Gtk.Label(label="ждёт")
    button = Gtk.Button(label="Нажми")
    button.get_accessible().set_accessible_id("press")
    button.connect("clicked", lambda *_: label.set_text("нажато"))
    entry = Gtk.Entry()
    entry.set_text("старое")
    entry.get_accessible().set_accessible_id("field")
    check = Gtk.CheckButton(label="Флажок")
    unnamed = Gtk.Label(label="")
    for child in (button, entry, check, label, unnamed):
        box.add(child)

    def add_late():
        late = Gtk.Button(label="Позже")
        late.connect("clicked", lambda *_: label.set_text("позже нажато"))
        box.add(late)
        late.show()
        return False
    # "Позже" comes into being a while after the button is pressed.
    button.connect("clicked", lambda *_: GLib.timeout_add(700, add_late))
    window.add(box)
    window.set_default_size(320, 200)


def many(window, count):
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    for i in range(count):
        box.add(Gtk.Label(label="строка %d" % i))
    scroller = Gtk.ScrolledWindow()
    scroller.add(box)
    window.add(scroller)
    window.set_default_size(300, 300)


def main():
    mode, title = sys.argv[1], sys.argv[2]
    window = Gtk.Window(title=title)
    if mode == "form":
        form(window)
    elif mode == "many":
        many(window, int(sys.argv[3]))
    else:
        window.add(Gtk.Box())
        window.set_default_size(200, 100)
    if os.environ.get("FIXTURE_SIZE"):
        w, h = os.environ["FIXTURE_SIZE"].split(",")
        window.set_default_size(int(w), int(h))
    if os.environ.get("FIXTURE_AT"):
        x, y = os.environ["FIXTURE_AT"].split(",")
        window.move(int(x), int(y))
    window.connect("destroy", Gtk.main_quit)

    def shown(*_):
        print("shown", flush=True)
    window.connect("map-event", shown)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
