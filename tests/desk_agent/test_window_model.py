#!/usr/bin/python3
# Windows, window selection and snapshots of the Linux desk agent on a real
# X display with real GTK windows and an accessibility bus.
import base64
import json
import os
import subprocess
import time
import unittest

import desk_rig

rig = None
pids = {}


def setUpModule():
    global rig
    rig = desk_rig.Rig()
    pids["Альфа"] = rig.open_window("form", "Альфа").pid
    pids["Бета"] = rig.open_window("form", "Бета").pid
    pids["Пустое"] = rig.open_window("empty", "Пустое").pid
    far = subprocess.Popen([desk_rig.PYTHON, desk_rig.FIXTURE, "empty", "Далёкое"],
                           env=rig.display.env(FIXTURE_AT="32500,-32700"),
                           stdout=subprocess.PIPE, text=True)
    rig.windows.append(far)
    far.stdout.readline()
    rig.open_program(["xlogo", "-title", "xlogo 1", "-geometry", "120x90+400+300"])
    desk_rig.wait_until(lambda: any(t for _, t, *_ in native_titles() if t == "xlogo 1"))
    rig.start_agent()


def tearDownModule():
    rig.close()


def native_titles():
    from Xlib import display
    d = display.Display(rig.display.name)
    try:
        out = []
        for w in d.screen().root.query_tree().children:
            name = w.get_wm_name()
            out.append((w.id, name.decode() if isinstance(name, bytes) else name))
        return out
    finally:
        d.close()


def ask(obj):
    return desk_rig.ask(rig.port, rig.token, obj)


FORM_TREE = "\n".join([
    '    Button [e1] "Нажми" #press',
    '    Edit [e2] #field = "старое"',
    '    CheckBox [e3] "Флажок" (Off)',
    '    Text [e4] "ждёт"',
])


class Apps(unittest.TestCase):
    def test_lists_accessible_windows_only_with_fields_in_order(self):
        reply = ask({"cmd": "apps"})
        self.assertIs(reply["ok"], True)
        names = [w["name"] for w in reply["windows"]]
        self.assertEqual(names, ["Альфа", "Бета", "Пустое", "Далёкое"])
        for i, w in enumerate(reply["windows"]):
            self.assertEqual(list(w), ["i", "name", "class", "pid", "x", "y", "w", "h"])
            self.assertEqual(w["i"], i)
        alpha = reply["windows"][0]
        self.assertEqual(alpha["pid"], pids["Альфа"])
        self.assertEqual(alpha["class"], "Fixture_window.py")
        self.assertEqual((alpha["w"], alpha["h"]), (320, 200))

    def test_geometry_beyond_the_range_is_clamped(self):
        far = ask({"cmd": "apps"})["windows"][3]
        self.assertEqual((far["x"], far["y"]), (32000, -32000))

    def test_key_order_on_the_wire(self):
        raw = desk_rig.Client(rig.port)
        try:
            raw.send_raw(json.dumps({"cmd": "apps", "token": rig.token}).encode() + b"\n")
            line = raw.read_line()
        finally:
            raw.close()
        self.assertIn('{"i":0,"name":"Альфа","class":"Fixture_window.py","pid":%d,"x":'
                      % pids["Альфа"], line)


class Selection(unittest.TestCase):
    def snap_window(self, selector):
        reply = ask({"cmd": "snap", "window": selector})
        return reply.get("window", reply.get("error"))

    def test_selectors(self):
        cases = [
            ("0", "Альфа"), ("2", "Пустое"), ("бЕт", "Бета"), ("ПУСТ", "Пустое"),
            ("4", "окно не найдено: 4"), ("нет такого", "окно не найдено: нет такого"),
            ("xlogo", "окно без UIA-элемента: xlogo 1"),
        ]
        for selector, expected in cases:
            with self.subTest(selector=selector):
                self.assertEqual(self.snap_window(selector), expected)

    def test_digits_in_a_native_title_beat_the_index(self):
        # "1" is window index 1 (Бета) unless a visible native title holds it
        self.assertEqual(self.snap_window("1"), "окно без UIA-элемента: xlogo 1")

    def test_empty_selector_takes_the_foreground_window(self):
        self.assertEqual(ask({"cmd": "focus", "window": "бета"}), {"ok": True, "window": "Бета"})
        self.assertEqual(self.snap_window(None), "Бета")
        self.assertEqual(self.snap_window(""), "Бета")
        self.assertEqual(ask({"cmd": "focus", "window": "альфа"})["window"], "Альфа")
        self.assertEqual(self.snap_window(None), "Альфа")

    def test_empty_selector_without_an_accessible_foreground_takes_the_first(self):
        self.assertEqual(ask({"cmd": "focus", "window": "xlogo"}), {"ok": True, "window": "xlogo 1"})
        self.assertEqual(self.snap_window(None), "Альфа")


class Snap(unittest.TestCase):
    def test_form_lines_and_refs(self):
        proc = rig.open_window("form", "Гамма")
        try:
            reply = ask({"cmd": "snap", "window": "гамма"})
        finally:
            desk_rig.stop(proc)
            rig.windows.remove(proc)
        self.assertIs(reply["ok"], True)
        self.assertEqual(reply["window"], "Гамма")
        self.assertEqual(reply["pid"], proc.pid)
        self.assertEqual(reply["kept"], 4)
        # window, box, four controls and the label without a name
        self.assertEqual(reply["total"], 7)
        self.assertIsInstance(reply["ms"], int)
        self.assertEqual(reply["tree"], FORM_TREE)
        self.assertEqual(reply["refs"], [
            {"addr": "e1", "path": "0/0", "type": "Button", "name": "Нажми", "aid": "press"},
            {"addr": "e2", "path": "0/1", "type": "Edit", "name": "", "aid": "field"},
            {"addr": "e3", "path": "0/2", "type": "CheckBox", "name": "Флажок", "aid": ""},
            {"addr": "e4", "path": "0/3", "type": "Text", "name": "ждёт", "aid": ""},
        ])

    def test_focus_and_toggle_tags_follow_the_window(self):
        refs = ask({"cmd": "snap", "window": "Бета"})["refs"]
        acted = ask({"cmd": "act", "window": "Бета", "focus_window": True, "refs": refs,
                     "actions": [{"focus": "e2"}, {"toggle": "e3"}]})
        self.assertEqual(acted["results"], ["focus e2 → focus", "toggle e3 → toggle"])
        tree = ask({"cmd": "snap", "window": "Бета"})["tree"].split("\n")
        self.assertEqual(tree[1], '    Edit [e2] #field = "старое" (focused)')
        self.assertEqual(tree[2], '    CheckBox [e3] "Флажок" (On)')
        ask({"cmd": "act", "window": "Бета", "refs": refs, "actions": [{"toggle": "e3"}]})

    def test_window_without_actionable_elements(self):
        reply = ask({"cmd": "snap", "window": "Пустое"})
        self.assertEqual((reply["kept"], reply["tree"], reply["refs"]), (0, "", []))
        self.assertEqual(reply["total"], 2)

    def test_native_window_has_no_tree(self):
        self.assertEqual(ask({"cmd": "snap", "window": "xlogo"}),
                         {"ok": False, "error": "окно без UIA-элемента: xlogo 1"})


class Shot(unittest.TestCase):
    def test_rectangle_beyond_the_screen_comes_back_black(self):
        reply = ask({"cmd": "shot", "window": "далёкое", "focus_window": False})
        self.assertEqual((reply["w"], reply["h"]), (200, 100))
        data = base64.b64decode(reply["png_base64"], validate=True)
        self.assertEqual(desk_rig.png_size(data), (200, 100))
        self.assertEqual(desk_rig.png_rows(data), bytes(100 * (1 + 3 * 200)))

    def test_native_window_is_captured_too(self):
        reply = ask({"cmd": "shot", "window": "xlogo", "focus_window": True})
        self.assertEqual((reply["window"], reply["w"], reply["h"]), ("xlogo 1", 120, 90))
        rows = desk_rig.png_rows(base64.b64decode(reply["png_base64"]))
        self.assertGreater(len(set(rows)), 1)


class LargeTree(unittest.TestCase):
    def test_walk_stops_at_4000_nodes(self):
        proc = rig.open_window("many", "Много", 4500)
        try:
            # The window is mapped before its 4,500 widgets reach the
            # accessibility bus; a loaded machine shows the gap.
            def snapped():
                reply = ask({"cmd": "snap", "window": "много"})
                return reply if reply.get("ok") else None
            reply = desk_rig.wait_until(snapped, timeout=60, step=0.2)
        finally:
            desk_rig.stop(proc)
            rig.windows.remove(proc)
        self.assertEqual(reply["total"], 4000)
        lines = reply["tree"].split("\n")
        self.assertEqual(len(lines), reply["kept"])
        self.assertEqual(len(reply["refs"]), reply["kept"])
        self.assertLess(reply["kept"], 4000)
        self.assertGreater(reply["kept"], 3900)
        # breadth first: the labels come in their order, every one of the same depth
        for n in (0, reply["kept"] - 1):
            self.assertEqual(reply["refs"][n]["name"], "строка %d" % n)
            self.assertEqual(reply["refs"][n]["addr"], "e%d" % (n + 1))
        depth = len(lines[0]) - len(lines[0].lstrip(" "))
        self.assertTrue(all(len(x) - len(x.lstrip(" ")) == depth for x in lines))


class Files(unittest.TestCase):
    def test_ready_file_and_log(self):
        with open(os.path.join(rig.home, "brelk-desk.out"), encoding="ascii") as f:
            ready = f.read()
        self.assertEqual(ready, "ready port=%d session=%d pid=%d\n"
                         % (rig.port, rig.display.number, rig.agent.pid))
        ask({"cmd": "ping"})
        log = rig.read_log().splitlines()
        self.assertRegex(log[0], r"^\[\d\d:\d\d:\d\d\] start port=0 session=%d pid=%d$"
                         % (rig.display.number, rig.agent.pid))
        self.assertRegex(log[1], r"^\[\d\d:\d\d:\d\d\] listening$")
        self.assertIn("client connected", log[-1])
        self.assertNotIn(rig.token, rig.read_log())


class TokenFile(unittest.TestCase):
    """The agent does not start unless its token file is private to its user."""

    def start(self, path):
        out = os.path.join(rig.home, "brelk-desk.out")
        before = os.path.getmtime(out)
        proc = subprocess.run([desk_rig.PYTHON, desk_rig.AGENT, "--port", "0", "--token-file", path],
                              env=rig.display.env(HOME=rig.home), timeout=30,
                              capture_output=True, text=True)
        self.assertEqual(os.path.getmtime(out), before)
        return proc.returncode, rig.read_log().splitlines()[-1]

    def test_refused_token_files(self):
        shared = os.path.join(rig.home, "shared.token")
        with open(shared, "w") as f:
            f.write("secret\n")
        os.chmod(shared, 0o644)
        empty = os.path.join(rig.home, "empty.token")
        os.close(os.open(empty, os.O_CREAT | os.O_WRONLY, 0o600))
        link = os.path.join(rig.home, "link.token")
        os.symlink(rig.token_file, link)
        cases = [(shared, "token refused: token file is readable by others (mode 644)"),
                 (empty, "token refused: token file is empty"),
                 (link, "token refused: cannot open token file"),
                 (rig.home, "token refused: token file is not a regular file"),
                 (os.path.join(rig.home, "none"), "token refused: cannot open token file")]
        for path, message in cases:
            with self.subTest(path=path):
                code, last = self.start(path)
                self.assertEqual(code, 1)
                self.assertIn(message, last)

    def test_argument_without_token_file_is_refused(self):
        proc = subprocess.run([desk_rig.PYTHON, desk_rig.AGENT, "--port", "0"],
                              env=rig.display.env(HOME=rig.home), timeout=30,
                              capture_output=True, text=True)
        self.assertNotEqual(proc.returncode, 0)

    def test_busy_port_is_logged_and_no_ready_file_is_written(self):
        out = os.path.join(rig.home, "brelk-desk.out")
        before = os.path.getmtime(out)
        time.sleep(0.01)
        proc = subprocess.run([desk_rig.PYTHON, desk_rig.AGENT, "--port", str(rig.port),
                               "--token-file", rig.token_file],
                              env=rig.display.env(HOME=rig.home), timeout=30)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("listen failed: ", rig.read_log().splitlines()[-1])
        self.assertEqual(os.path.getmtime(out), before)


if __name__ == "__main__":
    unittest.main()
