#!/usr/bin/python3
# Desk agent for a Linux desktop session: serves the desk protocol on a loopback
# port and works the session's windows through AT-SPI and X11 (XTest, GetImage).
#
#   /usr/bin/python3 brelk-desk-agent.py --token-file FILE [--port N]
#
# FILE holds the per-launch token; it must be a regular file of the agent's own
# user that nobody else may read or write. Every request has to carry it in
# "token". --port 0 binds a free port; brelk-desk.out names the bound one.
# Needs python3-pyatspi and python3-xlib (Debian's own interpreter).

import argparse
import base64
import hmac
import json
import math
import os
import re
import socket
import stat
import struct
import sys
import time
import traceback
import zlib

HOME = os.path.expanduser("~")
LOG_PATH = os.path.join(HOME, "brelk-desk.log")
OUT_PATH = os.path.join(HOME, "brelk-desk.out")
MAX_NODES = 4000

INTERACTIVE = (
    "Button", "Edit", "Hyperlink", "CheckBox", "ComboBox", "ListItem", "MenuItem",
    "TabItem", "RadioButton", "Slider", "Spinner", "TreeItem", "Text", "Document",
    "SplitButton", "ToolBar",
)

SKIP_UNKNOWN = "пропуск: неизвестное действие (click/set/type/keys/toggle/focus)"
SKIP_NO_UIA = "пропуск: в окне без UIA доступны click_at/keys"
KINDS = ("click", "click_at", "set", "type", "keys", "toggle", "focus",
         "click_sel", "set_sel", "wait", "wait_sel")
ADDRESS = re.compile(r"^[eE](\d+)$")


class AgentError(Exception):
    """A failure whose message goes back to the client as it is."""


# ---------------------------------------------------------------- logging

def log(message):
    try:
        with open(LOG_PATH, "a", encoding="utf-8") as f:
            f.write("[%s] %s\n" % (time.strftime("%H:%M:%S"), message))
    except OSError:
        pass


def error_text(e):
    text = str(e)
    return text if text else type(e).__name__


def position_text(e):
    frames = traceback.extract_tb(e.__traceback__)
    if not frames:
        return "At unknown position"
    last = frames[-1]
    return "At %s:%d char:0" % (os.path.basename(last.filename), last.lineno)


# ---------------------------------------------------------------- values

def field(obj, name):
    """A request member by name without regard to case, or None."""
    if isinstance(obj, dict):
        for key, value in obj.items():
            if isinstance(key, str) and key.lower() == name:
                return value
    return None


def has_field(obj, name):
    return isinstance(obj, dict) and any(
        isinstance(k, str) and k.lower() == name for k in obj)


def num_text(value):
    if isinstance(value, float):
        if math.isfinite(value) and value.is_integer():
            return str(int(value))
        return repr(value)
    return str(value)


def as_text(value):
    """A value converted to text the way the agent prints request values."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, (int, float)):
        return num_text(value)
    if isinstance(value, list):
        return " ".join(as_text(v) for v in value)
    if isinstance(value, dict):
        return "@{" + "; ".join("%s=%s" % (k, as_text(v)) for k, v in value.items()) + "}"
    return str(value)


def to_int(value):
    """Round to the nearest integer, halves to even; text that is no number fails."""
    if value is None:
        return 0
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    number = value
    if isinstance(value, str):
        try:
            number = float(value.strip())
        except ValueError:
            raise AgentError("не число: \"%s\"" % value)
    if not isinstance(number, float):
        raise AgentError("не число: \"%s\"" % as_text(value))
    if not math.isfinite(number):
        raise AgentError("не число: \"%s\"" % as_text(value))
    return int(round(number))


def clamp_int(value):
    try:
        value = float(value)
    except (TypeError, ValueError):
        return 0
    if math.isnan(value) or math.isinf(value):
        return 0
    if value > 32000:
        return 32000
    if value < -32000:
        return -32000
    return int(round(value))


def squeeze(text):
    return re.sub(r"\s+", " ", text)


# ---------------------------------------------------------------- send-keys syntax

# Named keys of the send-keys syntax and the X keysyms they press.
NAMED_KEYS = {
    "BACKSPACE": "BackSpace", "BS": "BackSpace", "BKSP": "BackSpace",
    "BREAK": "Break", "CAPSLOCK": "Caps_Lock", "DELETE": "Delete", "DEL": "Delete",
    "DOWN": "Down", "END": "End", "ENTER": "Return", "ESC": "Escape", "HELP": "Help",
    "HOME": "Home", "INSERT": "Insert", "INS": "Insert", "LEFT": "Left",
    "NUMLOCK": "Num_Lock", "PGDN": "Page_Down", "PGUP": "Page_Up", "PRTSC": "Print",
    "RIGHT": "Right", "SCROLLLOCK": "Scroll_Lock", "TAB": "Tab", "UP": "Up",
    "ADD": "KP_Add", "SUBTRACT": "KP_Subtract", "MULTIPLY": "KP_Multiply",
    "DIVIDE": "KP_Divide",
}
NAMED_KEYS.update({"F%d" % n: "F%d" % n for n in range(1, 17)})
MODIFIER_CHARS = "+^%"


def _mods(chars):
    return "".join(c for c in MODIFIER_CHARS if c in chars)


def parse_send_keys(text):
    """Send-keys text as a list of (modifiers, key) strokes.

    modifiers is a subset of "+^%" (shift, control, alt) in that order; key is
    one character to type or the X keysym name of a named key.
    """
    strokes = []

    def bad():
        raise AgentError("неверная запись клавиш: %s" % text)

    def run(i, outer, in_group):
        pending = ""
        while i < len(text):
            ch = text[i]
            if ch in MODIFIER_CHARS:
                pending += ch
                i += 1
                continue
            mods = _mods(outer + pending)
            if ch == "(":
                i = run(i + 1, mods, True)
            elif ch == ")":
                if not in_group:
                    bad()
                return i + 1
            elif ch == "~":
                strokes.append((mods, "Return"))
                i += 1
            elif ch == "{":
                if text.startswith("}}", i + 1):
                    close = i + 2
                else:
                    close = text.find("}", i + 1)
                if close < 0 or close == i + 1:
                    bad()
                body = text[i + 1:close]
                count = 1
                head, _, tail = body.rpartition(" ")
                if head and tail.isdigit():
                    body, count = head, int(tail)
                if len(body) == 1:
                    key = body
                elif body.upper() in NAMED_KEYS:
                    key = NAMED_KEYS[body.upper()]
                else:
                    bad()
                strokes.extend([(mods, key)] * count)
                i = close + 1
            else:
                strokes.append((mods, ch))
                i += 1
            pending = ""
        if in_group:
            bad()
        return i

    run(0, "", False)
    return strokes


# ---------------------------------------------------------------- desktop layer

class Desktop:
    """AT-SPI accessibility tree and the X11 display of the session."""

    def __init__(self):
        import gi
        gi.require_version("Atspi", "2.0")
        import pyatspi
        from gi.repository import GLib
        from Xlib import X, XK, display
        from Xlib.ext import xtest
        self.at = pyatspi
        self.context = GLib.MainContext.default()
        self.X = X
        self.XK = XK
        self.xtest = xtest
        self.display = display.Display()
        self.display.set_error_handler(lambda *args: None)
        if not self.display.has_extension("XTEST"):
            raise AgentError("на X-сервере нет расширения XTEST")
        self.root = self.display.screen().root
        self.atom = self.display.intern_atom
        self.roles = self._role_table()
        self.window_roles = {pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW, pyatspi.ROLE_DIALOG}
        self.toggle_roles = {pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_TOGGLE_BUTTON,
                             getattr(pyatspi, "ROLE_CHECK_MENU_ITEM", None)}

    def _role_table(self):
        at = self.at
        names = {
            "PUSH_BUTTON": "Button", "TOGGLE_BUTTON": "Button", "BUTTON": "Button",
            "ENTRY": "Edit", "PASSWORD_TEXT": "Edit", "TEXT": "Edit",
            "LINK": "Hyperlink", "CHECK_BOX": "CheckBox", "COMBO_BOX": "ComboBox",
            "LIST_ITEM": "ListItem", "MENU_ITEM": "MenuItem", "CHECK_MENU_ITEM": "MenuItem",
            "RADIO_MENU_ITEM": "MenuItem", "MENU": "MenuItem", "PAGE_TAB": "TabItem",
            "RADIO_BUTTON": "RadioButton", "SLIDER": "Slider", "SPIN_BUTTON": "Spinner",
            "TREE_ITEM": "TreeItem", "LABEL": "Text", "STATIC": "Text", "CAPTION": "Text",
            "HEADING": "Text", "PARAGRAPH": "Text", "DOCUMENT_FRAME": "Document",
            "DOCUMENT_WEB": "Document", "DOCUMENT_TEXT": "Document",
            "DOCUMENT_EMAIL": "Document", "PUSH_BUTTON_MENU": "SplitButton",
            "TOOL_BAR": "ToolBar", "FRAME": "Window", "WINDOW": "Window",
            "DIALOG": "Window", "FILE_CHOOSER": "Window", "ALERT": "Window",
            "FILLER": "Pane", "PANEL": "Pane", "SCROLL_PANE": "Pane", "VIEWPORT": "Pane",
            "SPLIT_PANE": "Pane", "MENU_BAR": "MenuBar", "LIST": "List", "LIST_BOX": "List",
            "TREE": "Tree", "TREE_TABLE": "Tree", "TABLE": "Table", "TABLE_CELL": "DataItem",
            "SCROLL_BAR": "ScrollBar", "STATUS_BAR": "StatusBar", "TOOL_TIP": "ToolTip",
            "IMAGE": "Image", "ICON": "Image", "SEPARATOR": "Separator",
            "PROGRESS_BAR": "ProgressBar", "PAGE_TAB_LIST": "Tab",
            "TABLE_COLUMN_HEADER": "HeaderItem", "TABLE_ROW_HEADER": "HeaderItem",
            "COLUMN_HEADER": "HeaderItem", "ROW_HEADER": "HeaderItem", "HEADER": "Header",
            "GROUPING": "Group", "SECTION": "Group", "FORM": "Group", "TITLE_BAR": "TitleBar",
            "CALENDAR": "Calendar", "POPUP_MENU": "Menu",
        }
        table = {}
        for role, type_name in names.items():
            value = getattr(at, "ROLE_" + role, None)
            if value is not None:
                table[value] = type_name
        return table

    def pump(self):
        """Dispatch the accessibility events queued since the last request.

        The agent runs no main loop; without this the bus connection would keep
        every event for ever and the cached names and states would go stale.
        """
        for _ in range(100000):
            if not self.context.iteration(False):
                break

    # ---- X11 top-level windows

    def _prop(self, win, name, kind):
        try:
            p = win.get_full_property(self.atom(name), kind)
        except Exception:
            return None
        return p.value if p is not None else None

    def x_title(self, win):
        value = self._prop(win, "_NET_WM_NAME", self.atom("UTF8_STRING"))
        if value:
            return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
        value = self._prop(win, "WM_NAME", self.X.AnyPropertyType)
        if value:
            return value.decode("latin-1") if isinstance(value, bytes) else str(value)
        return ""

    def x_pid(self, win):
        value = self._prop(win, "_NET_WM_PID", self.X.AnyPropertyType)
        return int(value[0]) if value is not None and len(value) else 0

    def x_class(self, win):
        try:
            cls = win.get_wm_class()
        except Exception:
            return ""
        return cls[1] if cls else ""

    def x_rect(self, win):
        geo = win.get_geometry()
        pos = win.translate_coords(self.root, 0, 0)
        return -pos.x, -pos.y, geo.width, geo.height

    def _client_of(self, win, depth=0):
        """The titled client window at or below a top-level (frames of a window manager)."""
        if self.x_title(win):
            return win
        if depth >= 2:
            return None
        try:
            children = win.query_tree().children
        except Exception:
            return None
        for child in reversed(children):
            found = self._client_of(child, depth + 1)
            if found is not None:
                return found
        return None

    def x_toplevels(self):
        """(handle, title, class, pid, rect) of viewable titled top-levels, topmost first."""
        result = []
        for win in reversed(self.root.query_tree().children):
            try:
                if win.get_attributes().map_state != self.X.IsViewable:
                    continue
                client = self._client_of(win)
                if client is None:
                    continue
                title = self.x_title(client)
                result.append((client.id, title, self.x_class(client), self.x_pid(client),
                               self.x_rect(client)))
            except Exception:
                continue
        return result

    def foreground_handle(self):
        value = self._prop(self.root, "_NET_ACTIVE_WINDOW", self.X.AnyPropertyType)
        if value is not None and len(value) and value[0]:
            return int(value[0])
        focus = self.display.get_input_focus().focus
        if isinstance(focus, int):
            return 0
        handles = {h for h, *_ in self.x_toplevels()}
        win = focus
        for _ in range(16):
            if win.id in handles:
                return win.id
            try:
                tree = win.query_tree()
            except Exception:
                return 0
            if tree.parent.id == self.root.id or tree.parent.id == 0:
                break
            win = tree.parent
        return win.id if win.id in handles else 0

    def activate(self, handle, bring_to_top=True):
        if not handle:
            return
        try:
            win = self.display.create_resource_object("window", handle)
            win.map()
            if bring_to_top:
                win.configure(stack_mode=self.X.Above)
            from Xlib.protocol import event
            message = event.ClientMessage(window=win, client_type=self.atom("_NET_ACTIVE_WINDOW"),
                                          data=(32, [2, self.X.CurrentTime, 0, 0, 0]))
            self.root.send_event(message, event_mask=self.X.SubstructureRedirectMask
                                 | self.X.SubstructureNotifyMask)
            self.display.sync()
            if win.get_attributes().map_state == self.X.IsViewable:
                win.set_input_focus(self.X.RevertToParent, self.X.CurrentTime)
            self.display.sync()
        except Exception:
            pass

    # ---- accessibility

    def apps(self):
        try:
            desktop = self.at.Registry.getDesktop(0)
            return [a for a in desktop if a is not None]
        except Exception:
            return []

    def role(self, el):
        try:
            return el.getRole()
        except Exception:
            return None

    def type_name(self, el, role=None):
        if role is None:
            role = self.role(el)
        name = self.roles.get(role, "Custom")
        if name == "Edit" and role == self.at.ROLE_TEXT and self.has_state(el, "MULTI_LINE"):
            return "Document"
        return name

    def name(self, el):
        try:
            return el.name or ""
        except Exception:
            return ""

    def aid(self, el):
        try:
            return el.get_accessible_id() or ""
        except Exception:
            return ""

    def states(self, el):
        try:
            return el.getState()
        except Exception:
            return None

    def has_state(self, el, state, states=None):
        if states is None:
            states = self.states(el)
        try:
            return states.contains(getattr(self.at, "STATE_" + state))
        except Exception:
            return False

    def children(self, el):
        try:
            count = el.childCount
        except Exception:
            return []
        result = []
        for i in range(count):
            try:
                result.append(el.getChildAtIndex(i))
            except Exception:
                result.append(None)
        return result

    def child(self, el, index):
        try:
            if index >= el.childCount:
                return None
            return el.getChildAtIndex(index)
        except Exception:
            return None

    def pid(self, el):
        try:
            return int(el.get_process_id())
        except Exception:
            return 0

    def extents(self, el):
        try:
            box = el.queryComponent().getExtents(self.at.DESKTOP_COORDS)
            return box.x, box.y, box.width, box.height
        except Exception:
            return float("nan"), float("nan"), float("nan"), float("nan")

    def value(self, el):
        try:
            el.queryEditableText()
        except Exception:
            return ""
        try:
            return el.queryText().getText(0, -1) or ""
        except Exception:
            return ""

    def toggle_state(self, el, role, states):
        if role not in self.toggle_roles:
            return None
        if self.has_state(el, "INDETERMINATE", states):
            return "Indeterminate"
        return "On" if self.has_state(el, "CHECKED", states) else "Off"

    def action(self, el):
        try:
            action = el.queryAction()
            return action if action.nActions > 0 else None
        except Exception:
            return None

    def parent_selection(self, el):
        try:
            parent = el.parent
            return parent.querySelection(), el.getIndexInParent()
        except Exception:
            return None

    # ---- input

    def click(self, x, y):
        X = self.X
        self.xtest.fake_input(self.display, X.MotionNotify, x=x, y=y)
        self.xtest.fake_input(self.display, X.ButtonPress, 1)
        self.xtest.fake_input(self.display, X.ButtonRelease, 1)
        self.display.sync()

    def move(self, x, y):
        self.xtest.fake_input(self.display, self.X.MotionNotify, x=x, y=y)
        self.display.sync()

    def _keysym(self, key):
        if len(key) == 1:
            code = ord(key)
            if key == "\n":
                return self.XK.string_to_keysym("Return")
            if key == "\t":
                return self.XK.string_to_keysym("Tab")
            if 0x20 <= code <= 0x7E or 0xA0 <= code <= 0xFF:
                return code
            return 0x01000000 | code
        return self.XK.string_to_keysym(key)

    def _spare_keycodes(self):
        info = self.display.display.info
        first = info.min_keycode
        rows = self.display.get_keyboard_mapping(first, info.max_keycode - first + 1)
        return [first + i for i, row in enumerate(rows) if not any(row)]

    def send_keys(self, text):
        strokes = parse_send_keys(text)
        if not strokes:
            return
        X = self.X
        shift = self.display.keysym_to_keycode(self.XK.string_to_keysym("Shift_L"))
        modifier_codes = {
            "+": shift,
            "^": self.display.keysym_to_keycode(self.XK.string_to_keysym("Control_L")),
            "%": self.display.keysym_to_keycode(self.XK.string_to_keysym("Alt_L")),
        }
        plan = []
        missing = []
        for mods, key in strokes:
            keysym = self._keysym(key)
            found = [(code, index) for code, index in self.display.keysym_to_keycodes(keysym)
                     if index in (0, 1)]
            if found:
                code, index = found[0]
                plan.append((mods, keysym, code, index == 1))
            else:
                plan.append((mods, keysym, None, False))
                if keysym not in missing:
                    missing.append(keysym)
        spare = self._spare_keycodes()
        if missing and not spare:
            raise AgentError("нет свободной клавиши для символов вне раскладки")
        # Characters outside the layout go through spare keycodes mapped for the
        # duration of the batch; a batch larger than the spares is typed in parts.
        start = 0
        while start < len(plan):
            mapping = {}
            end = start
            while end < len(plan):
                keysym = plan[end][1]
                if plan[end][2] is None and keysym not in mapping:
                    if len(mapping) == len(spare):
                        break
                    mapping[keysym] = spare[len(mapping)]
                end += 1
            for keysym, code in mapping.items():
                self.display.change_keyboard_mapping(code, [(keysym, keysym)])
            if mapping:
                self.display.sync()
                time.sleep(0.05)
            for mods, keysym, code, needs_shift in plan[start:end]:
                if code is None:
                    code = mapping[keysym]
                held = [modifier_codes[m] for m in mods]
                if needs_shift and shift not in held:
                    held.append(shift)
                for m in held:
                    self.xtest.fake_input(self.display, X.KeyPress, m)
                self.xtest.fake_input(self.display, X.KeyPress, code)
                self.xtest.fake_input(self.display, X.KeyRelease, code)
                for m in reversed(held):
                    self.xtest.fake_input(self.display, X.KeyRelease, m)
                self.display.sync()
            if mapping:
                time.sleep(0.05)
                for code in mapping.values():
                    self.display.change_keyboard_mapping(code, [(0, 0)])
                self.display.sync()
            start = end

    # ---- screen

    def capture(self, x, y, w, h):
        """RGB rows of the screen rectangle; parts beyond the screen stay black."""
        if w <= 0 or h <= 0:
            raise AgentError("пустой прямоугольник окна: %dx%d" % (w, h))
        screen = self.display.screen()
        left, top = max(x, 0), max(y, 0)
        right = min(x + w, screen.width_in_pixels)
        bottom = min(y + h, screen.height_in_pixels)
        rgb = bytearray(w * h * 3)
        if right > left and bottom > top:
            cw, ch = right - left, bottom - top
            image = self.root.get_image(left, top, cw, ch, self.X.ZPixmap, 0xFFFFFFFF)
            data = image.data if isinstance(image.data, bytes) else bytes(image.data)
            stride = len(data) // ch
            if stride < cw * 4:
                raise AgentError("неподдерживаемый формат экрана: глубина %d" % image.depth)
            little = self.display.display.info.image_byte_order == self.X.LSBFirst
            r, b = (2, 0) if little else (1, 3)
            g = 1 if little else 2
            for row in range(ch):
                src = data[row * stride: row * stride + cw * 4]
                at = ((top - y + row) * w + (left - x)) * 3
                line = bytearray(cw * 3)
                line[0::3] = src[r::4]
                line[1::3] = src[g::4]
                line[2::3] = src[b::4]
                rgb[at: at + cw * 3] = line
        return rgb


def png_bytes(w, h, rgb):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    stride = w * 3
    raw = bytearray()
    for row in range(h):
        raw += b"\x00"
        raw += rgb[row * stride:(row + 1) * stride]
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 6))
            + chunk(b"IEND", b""))


# ---------------------------------------------------------------- window model

class Agent:
    def __init__(self, desk, session):
        self.desk = desk
        self.session = session
        self.current_window_element = None

    # ---- windows

    def find_windows(self):
        d = self.desk
        natives = d.x_toplevels()
        used = set()
        entries = []
        for app in d.apps():
            for win in d.children(app):
                if win is None or d.role(win) not in d.window_roles:
                    continue
                if not d.has_state(win, "VISIBLE"):
                    continue
                name = d.name(win)
                pid = d.pid(win)
                handle, cls = 0, ""
                for h, title, klass, xpid, _ in natives:
                    if h not in used and xpid == pid and title == name:
                        handle, cls = h, klass
                        used.add(h)
                        break
                x, y, w, h = d.extents(win)
                entries.append({"handle": handle, "name": name, "class": cls, "pid": pid,
                                "x": clamp_int(x), "y": clamp_int(y),
                                "w": clamp_int(w), "h": clamp_int(h), "element": win})
        return entries

    def find_native_windows(self):
        entries = []
        for handle, title, cls, _, (x, y, w, h) in self.desk.x_toplevels():
            entries.append({"handle": handle, "name": title, "class": cls, "pid": 0,
                            "x": clamp_int(x), "y": clamp_int(y),
                            "w": clamp_int(w), "h": clamp_int(h), "element": None})
        return entries

    def find_native_window(self, selector):
        needle = selector.lower()
        for entry in self.find_native_windows():
            if needle in entry["name"].lower():
                return entry
        return None

    def resolve_window(self, selector):
        selector = as_text(selector)
        windows = self.find_windows()
        needle = selector.lower()
        if selector and not any(needle in w["name"].lower() for w in windows):
            native = self.find_native_window(selector)
            if native is not None:
                return native
        if not selector:
            foreground = self.desk.foreground_handle()
            for w in windows:
                if foreground and w["handle"] == foreground:
                    return w
            return windows[0] if windows else None
        if selector.isdigit() and selector.isascii():
            index = int(selector)
            return windows[index] if index < len(windows) else None
        for w in windows:
            if needle in w["name"].lower():
                return w
        return None

    def get_window_element(self, entry):
        if entry.get("element") is not None:
            return entry["element"]
        if not entry["handle"]:
            return None
        for w in self.find_windows():
            if w["handle"] == entry["handle"]:
                return w["element"]
        return None

    # ---- tree

    def walk_tree(self, root, max_nodes=MAX_NODES):
        queue = [(root, "", 0)]
        head = 0
        result = []
        while head < len(queue) and len(result) < max_nodes:
            item = queue[head]
            queue[head] = None
            head += 1
            result.append(item)
            el, path, depth = item
            for index, child in enumerate(self.desk.children(el)):
                if child is None:
                    continue
                child_path = str(index) if not path else "%s/%d" % (path, index)
                queue.append((child, child_path, depth + 1))
        return result

    def find_by_selector(self, window, name, aid):
        name = as_text(name)
        aid = as_text(aid)
        if window is None or (not name and not aid):
            return None
        d = self.desk
        by_name = None
        stack = list(reversed(d.children(window)))
        while stack:
            el = stack.pop()
            if el is None:
                continue
            if aid and d.aid(el) == aid:
                return el
            if name and by_name is None and d.name(el) == name:
                if not aid:
                    return el
                by_name = el
            stack.extend(reversed(d.children(el)))
        return by_name

    def resolve_by_path(self, window, path):
        el = window
        if not path:
            return el
        for part in path.split("/"):
            if el is None or not part.isdigit():
                return None
            el = self.desk.child(el, int(part))
        return el

    @staticmethod
    def is_actionable(type_name, name):
        if type_name not in INTERACTIVE:
            return False
        return type_name != "Text" or bool(name)

    def el_line(self, el, address, depth, role, type_name, name, aid):
        d = self.desk
        value = d.value(el)
        states = d.states(el)
        tags = []
        if not d.has_state(el, "ENABLED", states):
            tags.append("disabled")
        if not d.has_state(el, "SHOWING", states):
            tags.append("offscreen")
        if d.has_state(el, "FOCUSED", states):
            tags.append("focused")
        toggle = d.toggle_state(el, role, states)
        if toggle:
            tags.append(toggle)
        line = "  " * depth + type_name + " [" + address + "]"
        if name:
            line += ' "' + squeeze(name) + '"'
        if aid:
            line += " #" + aid
        if value:
            line += ' = "' + squeeze(value) + '"'
        if tags:
            line += " (" + ",".join(tags) + ")"
        return line

    # ---- commands

    def cmd_apps(self):
        windows = []
        for i, w in enumerate(self.find_windows()):
            windows.append({"i": i, "name": w["name"], "class": w["class"], "pid": w["pid"],
                            "x": w["x"], "y": w["y"], "w": w["w"], "h": w["h"]})
        return {"ok": True, "windows": windows}

    def cmd_snap(self, req):
        selector = field(req, "window")
        entry = self.resolve_window(selector)
        if entry is None:
            return {"ok": False, "error": "окно не найдено: " + as_text(selector)}
        element = self.get_window_element(entry)
        if element is None:
            return {"ok": False, "error": "окно без UIA-элемента: " + entry["name"]}
        started = time.monotonic()
        items = self.walk_tree(element, MAX_NODES)
        lines = []
        refs = []
        d = self.desk
        for el, path, depth in items:
            role = d.role(el)
            type_name = d.type_name(el, role)
            name = d.name(el)
            if not self.is_actionable(type_name, name):
                continue
            address = "e%d" % (len(refs) + 1)
            aid = d.aid(el)
            lines.append(self.el_line(el, address, depth, role, type_name, name, aid))
            refs.append({"addr": address, "path": path, "type": type_name, "name": name,
                         "aid": aid})
        ms = int((time.monotonic() - started) * 1000)
        return {"ok": True, "window": entry["name"], "pid": entry["pid"], "total": len(items),
                "kept": len(refs), "ms": ms, "tree": "\n".join(lines), "refs": refs}

    def cmd_focus(self, req):
        selector = field(req, "window")
        entry = self.resolve_window(selector)
        if entry is None:
            return {"ok": False, "error": "окно не найдено: " + as_text(selector)}
        self.desk.activate(entry["handle"])
        return {"ok": True, "window": entry["name"]}

    def cmd_shot(self, req):
        selector = field(req, "window")
        entry = self.resolve_window(selector)
        if entry is None:
            return {"ok": False, "error": "окно не найдено: " + as_text(selector)}
        x, y, w, h = entry["x"], entry["y"], entry["w"], entry["h"]
        if field(req, "focus_window") is True:
            self.desk.activate(entry["handle"], bring_to_top=False)
            time.sleep(0.3)
        rgb = self.desk.capture(x, y, w, h)
        data = png_bytes(w, h, rgb)
        return {"ok": True, "png_base64": base64.b64encode(data).decode("ascii"),
                "window": entry["name"], "w": w, "h": h}

    def cmd_act(self, req):
        selector = field(req, "window")
        entry = self.resolve_window(selector)
        if entry is None:
            return {"ok": False, "error": "окно не найдено: " + as_text(selector)}
        element = self.get_window_element(entry)
        if field(req, "focus_window") is True:
            self.desk.activate(entry["handle"])
        self.current_window_element = element
        actions = field(req, "actions")
        if not isinstance(actions, list):
            actions = [] if actions is None else [actions]
        refs = field(req, "refs")
        if element is None:
            results = [self.coordinate_action(entry, a) for a in actions]
        else:
            results = [self.element_action(element, refs, a) for a in actions]
        return {"ok": True, "results": results, "window": entry["name"]}

    # ---- actions

    def coordinate_action(self, entry, action):
        if has_field(action, "click_at"):
            point = field(action, "click_at")
            first, second = (point[0], point[1]) if isinstance(point, list) and len(point) >= 2 \
                else (None, None)
            x = entry["x"] + to_int(first)
            y = entry["y"] + to_int(second)
            self.desk.click(x, y)
            return "click_at(окно) %d,%d" % (x, y)
        if has_field(action, "keys"):
            keys = as_text(field(action, "keys"))
            self.desk.send_keys(keys)
            return "keys: " + keys
        return SKIP_NO_UIA

    def element_action(self, window, refs, action):
        kind = next((k for k in KINDS if has_field(action, k)), None)
        if kind is None:
            return SKIP_UNKNOWN
        arg = field(action, kind)
        try:
            return self.run_action(window, refs, action, kind, arg)
        except Exception as e:
            return "ошибка %s %s: %s" % (kind, as_text(field(action, "ref")), error_text(e))

    def run_action(self, window, refs, action, kind, arg):
        if kind == "keys":
            self.desk.send_keys(as_text(arg))
            return "keys: " + as_text(arg)
        if kind == "type":
            text = as_text(arg)
            self.desk.send_keys(text)
            return "type: %d символов" % len(text)
        address = as_text(field(action, "ref"))
        if not address:
            if isinstance(arg, str) and ADDRESS.match(arg):
                address = arg
            elif isinstance(arg, dict) and as_text(field(arg, "ref")):
                address = as_text(field(arg, "ref"))
        if kind == "wait":
            ms = 0 if arg is False else to_int(arg)
            if ms <= 0:
                ms = 500
            time.sleep(ms / 1000)
            return "wait %d мс" % ms
        if kind == "wait_sel":
            limit = to_int(field(arg, "timeout_ms"))
            if limit <= 0:
                limit = 8000
            name, aid = field(arg, "name"), field(arg, "aid")
            started = time.monotonic()
            while (time.monotonic() - started) * 1000 < limit:
                if self.find_by_selector(self.current_window_element, name, aid) is not None:
                    elapsed = int((time.monotonic() - started) * 1000)
                    return "wait_sel: появился за %d мс" % elapsed
                time.sleep(0.2)
            return "wait_sel: не дождался name='%s' aid='%s' за %d мс" % (
                as_text(name), as_text(aid), limit)
        if kind in ("click_sel", "set_sel"):
            try:
                word = self.invoke_on_element(None, kind, arg)
            except Exception as e:
                return "ошибка %s : %s" % (kind, error_text(e))
            return "%s → %s" % (kind, word)
        if kind == "click_at":
            word = self.invoke_on_element(None, kind, arg)
            return "click_at %s,%s → %s" % (self._point_text(arg) + (word,))
        if not address:
            return "ошибка: в действии %s нет адреса eN" % kind
        ref = self.ref_for(refs, address)
        if ref is None:
            return "ошибка: адрес %s неизвестен (сделай snap)" % address
        el = self.resolve_by_path(window, as_text(field(ref, "path")))
        if el is None or not self.still_snapped(el, ref):
            return "ошибка: элемент %s пропал (страница изменилась?)" % address
        if isinstance(arg, str):
            value = ""
        elif has_field(arg, "text"):
            value = field(arg, "text")
        else:
            value = arg
        word = self.invoke_on_element(el, kind, value)
        return "%s %s → %s" % (kind, address, word)

    def ref_for(self, refs, address):
        match = ADDRESS.match(address)
        if not match or not isinstance(refs, list):
            return None
        n = int(match.group(1))
        if n < 1 or n > len(refs):
            return None
        ref = refs[n - 1]
        return ref if as_text(field(ref, "path")) else None

    def still_snapped(self, el, ref):
        # A path walked again may land on another control once the window has
        # changed; act only on the element the snapshot described.
        snapped_type = field(ref, "type")
        if isinstance(snapped_type, str) and snapped_type and \
                self.desk.type_name(el) != snapped_type:
            return False
        snapped_name = field(ref, "name")
        if isinstance(snapped_name, str) and snapped_name and \
                self.desk.name(el) != snapped_name:
            return False
        return True

    @staticmethod
    def _point_text(arg):
        if isinstance(arg, list) and len(arg) >= 2:
            return as_text(arg[0]), as_text(arg[1])
        return "", ""

    def _centre(self, el):
        x, y, w, h = self.desk.extents(el)
        if not all(math.isfinite(v) for v in (x, y, w, h)):
            raise AgentError("у элемента нет прямоугольника")
        return to_int(x + w / 2), to_int(y + h / 2)

    def invoke_on_element(self, el, kind, arg):
        d = self.desk
        if kind == "click":
            action = d.action(el)
            if action is not None:
                action.doAction(0)
                return "invoke"
            selection = d.parent_selection(el)
            if selection is not None:
                sel, index = selection
                if sel.selectChild(index):
                    return "select"
            x, y = self._centre(el)
            d.click(x, y)
            return "mouse:%d,%d" % (x, y)
        if kind == "set":
            try:
                editable = el.queryEditableText()
            except Exception:
                raise AgentError("элемент не поддерживает ввод значения")
            if not editable.setTextContents(as_text(arg)):
                raise AgentError("элемент не принял значение")
            return "setvalue"
        if kind == "toggle":
            action = d.action(el)
            if d.role(el) not in d.toggle_roles or action is None:
                raise AgentError("элемент не переключается")
            action.doAction(0)
            return "toggle"
        if kind == "focus":
            try:
                if el.queryComponent().grabFocus():
                    return "focus"
            except Exception:
                pass
            x, y = self._centre(el)
            d.move(x, y)
            action = d.action(el)
            if action is not None:
                action.doAction(0)
            return "focus-click"
        if kind == "click_at":
            first, second = (arg[0], arg[1]) if isinstance(arg, list) and len(arg) >= 2 \
                else (None, None)
            d.click(to_int(first), to_int(second))
            return "mouse:%s,%s" % self._point_text(arg)
        if kind in ("click_sel", "set_sel"):
            name, aid = field(arg, "name"), field(arg, "aid")
            found = self.find_by_selector(self.current_window_element, name, aid)
            if found is None and kind == "click_sel":
                raise AgentError("не нашёл элемент: name='%s' aid='%s'" % (
                    as_text(name), as_text(aid)))
            if found is None:
                raise AgentError("не нашёл поле: name='%s' aid='%s'" % (
                    as_text(name), as_text(aid)))
            if kind == "click_sel":
                return self.invoke_on_element(found, "click", arg)
            self.invoke_on_element(found, "set", field(arg, "text"))
            return "setvalue"
        raise AgentError("неизвестное действие: %s" % kind)

    # ---- requests

    def handle(self, line, token):
        try:
            req = json.loads(line)
        except (ValueError, RecursionError):
            return {"ok": False, "error": "не JSON"}
        if not isinstance(req, dict):
            req = {}
        sent = field(req, "token")
        if not isinstance(sent, str) or not hmac.compare_digest(
                sent.encode("utf-8"), token.encode("utf-8")):
            return {"ok": False, "error": "неверный токен"}
        cmd = as_text(field(req, "cmd"))
        try:
            self.desk.pump()
            name = cmd.lower()
            if name == "apps":
                return self.cmd_apps()
            if name == "snap":
                return self.cmd_snap(req)
            if name == "act":
                return self.cmd_act(req)
            if name == "shot":
                return self.cmd_shot(req)
            if name == "focus":
                return self.cmd_focus(req)
            if name == "ping":
                return {"ok": True, "session": self.session, "pid": os.getpid()}
            return {"ok": False, "error": "неизвестная команда: " + cmd}
        except Exception as e:
            log("cmd %s failed: %s" % (cmd, error_text(e)))
            return {"ok": False, "error": error_text(e)}


# ---------------------------------------------------------------- server

def write_reply(conn, reply):
    text = json.dumps(reply, ensure_ascii=False, separators=(",", ":"))
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:
        # a lone surrogate from an escaped request string has no UTF-8 form
        data = json.dumps(reply, separators=(",", ":")).encode("ascii")
    conn.sendall(data + b"\n")


def serve_connection(agent, conn, token):
    pending = bytearray()
    while True:
        block = conn.recv(8192)
        if not block:
            return
        pending += block
        while True:
            cut = pending.find(b"\n")
            if cut < 0:
                break
            line = bytes(pending[:cut]).decode("utf-8", "replace").strip()
            del pending[:cut + 1]
            if not line:
                continue
            write_reply(conn, agent.handle(line, token))


def read_token(path):
    """The token from a file that only this user can read, or an error text."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        return None, "token refused: cannot open token file: %s" % e.strerror
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            return None, "token refused: token file is not a regular file"
        if info.st_uid != os.geteuid():
            return None, "token refused: token file belongs to another user"
        if info.st_mode & 0o077:
            return None, "token refused: token file is readable by others (mode %o)" % (info.st_mode & 0o777)
        data = os.read(fd, 4096)
    finally:
        os.close(fd)
    token = data.decode("utf-8", "replace").strip()
    if not token:
        return None, "token refused: token file is empty"
    return token, None


def display_number():
    match = re.match(r"^[^:]*:(\d+)", os.environ.get("DISPLAY", ""))
    return int(match.group(1)) if match else 0


def write_ready(port, session):
    temp = "%s.%d.tmp" % (OUT_PATH, os.getpid())
    with open(temp, "w", encoding="ascii") as f:
        f.write("ready port=%d session=%d pid=%d\n" % (port, session, os.getpid()))
    os.replace(temp, OUT_PATH)


def main(argv):
    parser = argparse.ArgumentParser(prog="brelk-desk-agent")
    parser.add_argument("--port", type=int, default=9227)
    parser.add_argument("--token-file", required=True)
    args = parser.parse_args(argv)
    session = display_number()
    try:
        desk = Desktop()
        log("start port=%d session=%d pid=%d" % (args.port, session, os.getpid()))
        token, problem = read_token(args.token_file)
        if token is None:
            log(problem)
            return 1
        try:
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", args.port))
            listener.listen(socket.SOMAXCONN)
        except OSError as e:
            log("listen failed: " + error_text(e))
            return 1
        port = listener.getsockname()[1]
        log("listening")
        write_ready(port, session)
        agent = Agent(desk, session)
        while True:
            conn, _ = listener.accept()
            log("client connected")
            try:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                serve_connection(agent, conn, token)
            except OSError as e:
                log("session error: " + error_text(e))
            finally:
                conn.close()
    except Exception as e:
        log("FATAL: %s | %s" % (error_text(e), position_text(e)))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
