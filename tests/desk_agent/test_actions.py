#!/usr/bin/python3
# Actions, focus and screenshots of the Linux desk agent, read back through
# AT-SPI from the fixture windows they changed.
import base64
import time
import unittest

import desk_rig

rig = None
counter = [0]


def setUpModule():
    global rig
    rig = desk_rig.Rig()
    rig.open_program(["xlogo", "-title", "Logo", "-geometry", "160x120+500+400"])
    rig.start_agent()
    desk_rig.wait_until(lambda: ask({"cmd": "focus", "window": "logo"}).get("ok"))


def tearDownModule():
    rig.close()


def ask(obj):
    return desk_rig.ask(rig.port, rig.token, obj)


class FormCase(unittest.TestCase):
    """Each test gets a fresh form window and its snapshot."""

    def setUp(self):
        counter[0] += 1
        self.title = "Форма %d" % counter[0]
        self.proc = rig.open_window("form", self.title)
        snap = ask({"cmd": "snap", "window": self.title})
        self.assertIs(snap["ok"], True, snap)
        self.refs = snap["refs"]
        self.app = desk_rig.wait_until(lambda: desk_rig.accessible_app(self.proc.pid))

    def tearDown(self):
        desk_rig.stop(self.proc)
        rig.windows.remove(self.proc)

    def act(self, *actions, refs=None):
        reply = ask({"cmd": "act", "window": self.title, "focus_window": True,
                     "refs": self.refs if refs is None else refs, "actions": list(actions)})
        self.assertIs(reply["ok"], True, reply)
        self.assertEqual(reply["window"], self.title)
        return reply["results"]

    def label(self):
        return desk_rig.find_accessible(self.app, "label").name

    def entry_text(self):
        return desk_rig.find_accessible(self.app, "text").queryText().getText(0, -1)

    def checked(self):
        import pyatspi
        box = desk_rig.find_accessible(self.app, "check box")
        return box.getState().contains(pyatspi.STATE_CHECKED)

    def eventually(self, read, expected):
        try:
            desk_rig.wait_until(lambda: read() == expected, timeout=5)
        except AssertionError:
            self.assertEqual(read(), expected)


class Batch(FormCase):
    def test_click_set_toggle_read_back(self):
        results = self.act({"click": "e1"}, {"set": {"ref": "e2", "text": "новый текст"}},
                           {"ref": "e3", "toggle": True})
        self.assertEqual(results, ["click e1 → invoke", "set e2 → setvalue", "toggle e3 → toggle"])
        self.eventually(self.label, "нажато")
        self.eventually(self.entry_text, "новый текст")
        self.eventually(self.checked, True)

    def test_set_with_a_bare_address_empties_the_field(self):
        self.assertEqual(self.act({"set": "e2"}), ["set e2 → setvalue"])
        self.eventually(self.entry_text, "")

    def test_address_forms_and_kind_order(self):
        results = self.act({"ref": "e3", "click": "e1"},   # ref wins over the value
                           {"click": {"ref": "E1"}},
                           {"click": True, "set": {"ref": "e2", "text": "нет"}},  # a click
                           {"CLICK": "e3"})
        self.assertEqual(results, ["click e3 → invoke", "click E1 → invoke",
                                   "ошибка: в действии click нет адреса eN", "click e3 → invoke"])
        self.eventually(self.checked, False)
        self.eventually(self.entry_text, "старое")

    def test_unknown_and_missing_addresses_touch_nothing(self):
        results = self.act({"click": "e0"}, {"click": "e99"}, {"ref": "x1", "click": True},
                           {"toggle": {"text": "без адреса"}}, {"hover": "e1"}, "e1")
        self.assertEqual(results, [
            "ошибка: адрес e0 неизвестен (сделай snap)",
            "ошибка: адрес e99 неизвестен (сделай snap)",
            "ошибка: адрес x1 неизвестен (сделай snap)",
            "ошибка: в действии toggle нет адреса eN",
            "пропуск: неизвестное действие (click/set/type/keys/toggle/focus)",
            "пропуск: неизвестное действие (click/set/type/keys/toggle/focus)",
        ])
        self.assertEqual(self.act({"click": "e1"}, refs=[]),
                         ["ошибка: адрес e1 неизвестен (сделай snap)"])
        self.assertEqual(self.label(), "ждёт")

    def test_a_path_that_reaches_another_control_is_not_acted_on(self):
        stale = [
            {"addr": "e1", "path": "0/9", "type": "Button", "name": "Нажми", "aid": "press"},
            {"addr": "e2", "path": "0/0", "type": "CheckBox", "name": "Нажми", "aid": ""},
            {"addr": "e3", "path": "0/0", "type": "Button", "name": "Другая", "aid": ""},
            {"addr": "e4", "path": "0/0", "type": "Button", "name": "", "aid": ""},
        ]
        results = self.act({"click": "e1"}, {"click": "e2"}, {"click": "e3"}, refs=stale)
        self.assertEqual(results, ["ошибка: элемент e%d пропал (страница изменилась?)" % n
                                   for n in (1, 2, 3)])
        time.sleep(0.3)
        self.assertEqual(self.label(), "ждёт")
        # an unnamed snapshot entry checks the type only
        self.assertEqual(self.act({"click": "e4"}, refs=stale), ["click e4 → invoke"])
        self.eventually(self.label, "нажато")

    def test_a_failing_action_is_a_line_and_the_batch_goes_on(self):
        results = self.act({"toggle": "e3"}, {"ref": "e1", "set": {"text": "x"}}, {"toggle": "e3"})
        self.assertEqual(len(results), 3)
        self.assertTrue(results[1].startswith("ошибка set e1: "), results[1])
        self.assertEqual([results[0], results[2]], ["toggle e3 → toggle"] * 2)
        self.assertEqual(self.act({"toggle": "e1"})[0][:15], "ошибка toggle :")
        self.eventually(self.checked, False)

    def test_waits(self):
        started = time.monotonic()
        results = self.act({"wait": 0}, {"wait": None}, {"wait": "150"}, {"wait": 100.4},
                           {"wait": "долго"})
        self.assertGreaterEqual(time.monotonic() - started, 1.25)
        self.assertEqual(results[:4], ["wait 500 мс", "wait 500 мс", "wait 150 мс", "wait 100 мс"])
        self.assertTrue(results[4].startswith("ошибка wait : "), results[4])

    def test_wait_sel_click_sel_and_set_sel(self):
        results = self.act({"click": "e1"},
                           {"wait_sel": {"name": "Позже", "timeout_ms": 5000}},
                           {"click_sel": {"name": "Позже"}},
                           {"set_sel": {"aid": "field", "text": "по селектору"}},
                           {"click_sel": {"name": "Нет такого", "aid": "нет"}},
                           {"set_sel": {"name": "Флажок", "text": "x"}},
                           {"wait_sel": {"name": "Никогда", "timeout_ms": 600}})
        self.assertRegex(results[1], r"^wait_sel: появился за \d+ мс$")
        self.assertEqual(results[2:4], ["click_sel → invoke", "set_sel → setvalue"])
        self.assertEqual(results[4],
                         "ошибка click_sel : не нашёл элемент: name='Нет такого' aid='нет'")
        self.assertTrue(results[5].startswith("ошибка set_sel : "), results[5])
        self.assertEqual(results[6], "wait_sel: не дождался name='Никогда' aid='' за 600 мс")
        self.eventually(self.label, "позже нажато")
        self.eventually(self.entry_text, "по селектору")

    def test_click_at_clicks_the_screen_point(self):
        import pyatspi
        button = desk_rig.find_accessible(self.app, "push button")
        box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = box.x + box.width / 2 + 0.4, box.y + box.height // 2
        results = self.act({"click_at": [x, y]})
        self.assertEqual(results, ["click_at %r,%d → mouse:%r,%d" % (x, y, x, y)])
        self.eventually(self.label, "нажато")

    def test_focus_type_and_keys(self):
        results = self.act({"set": "e2"}, {"focus": "e2"}, {"type": "Привет +a{+}1~"})
        self.assertEqual(results, ["set e2 → setvalue", "focus e2 → focus", "type: 14 символов"])
        self.eventually(self.entry_text, "Привет A+1")
        self.assertEqual(self.act({"keys": "{HOME}+{END}{DEL}ёж"}), ["keys: {HOME}+{END}{DEL}ёж"])
        self.eventually(self.entry_text, "ёж")
        self.assertTrue(self.act({"keys": "{НЕТ}"})[0].startswith("ошибка keys : "))

    def test_focus_on_a_control_that_takes_no_focus_moves_the_pointer(self):
        import pyatspi
        label = desk_rig.find_accessible(self.app, "label")
        box = label.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.assertEqual(self.act({"focus": "e4"}), ["focus e4 → focus-click"])
        from Xlib import display
        d = display.Display(rig.display.name)
        try:
            pointer = d.screen().root.query_pointer()
        finally:
            d.close()
        self.assertEqual((pointer.root_x, pointer.root_y),
                         (round(box.x + box.width / 2), round(box.y + box.height / 2)))


class CoordinateMode(unittest.TestCase):
    """A window that only the X server knows: no element, coordinates only."""

    def geometry(self):
        from Xlib import display
        d = display.Display(rig.display.name)
        try:
            for w in d.screen().root.query_tree().children:
                if w.get_wm_name() in ("Logo", b"Logo"):
                    pos = w.translate_coords(d.screen().root, 0, 0)
                    return -pos.x, -pos.y
        finally:
            d.close()
        raise AssertionError("no xlogo window")

    def test_actions_without_an_element(self):
        x, y = self.geometry()
        reply = ask({"cmd": "act", "window": "logo", "focus_window": True, "refs": [],
                     "actions": [{"click": "e1"}, {"click_at": [5, 6.5]}, {"keys": "ab"},
                                 {"set": {"ref": "e1", "text": "x"}}]})
        self.assertEqual(reply, {"ok": True, "window": "Logo", "results": [
            "пропуск: в окне без UIA доступны click_at/keys",
            "click_at(окно) %d,%d" % (x + 5, y + 6),
            "keys: ab",
            "пропуск: в окне без UIA доступны click_at/keys"]})

    def test_a_failure_ends_the_request(self):
        reply = ask({"cmd": "act", "window": "logo", "refs": [],
                     "actions": [{"keys": "a"}, {"click_at": ["левее", 1]}]})
        self.assertIs(reply["ok"], False)
        self.assertEqual(set(reply), {"ok", "error"})
        self.assertIn("левее", reply["error"])
        self.assertIn("cmd act failed: ", rig.read_log())


class Shot(FormCase):
    def test_png_of_the_window_size(self):
        window = next(w for w in ask({"cmd": "apps"})["windows"] if w["name"] == self.title)
        reply = ask({"cmd": "shot", "window": self.title, "focus_window": True})
        self.assertIs(reply["ok"], True)
        data = base64.b64decode(reply["png_base64"], validate=True)
        self.assertEqual(desk_rig.png_size(data), (window["w"], window["h"]))
        self.assertEqual((reply["w"], reply["h"], reply["window"]),
                         (window["w"], window["h"], self.title))
        raw = desk_rig.png_rows(data)
        self.assertEqual(len(raw), window["h"] * (1 + 3 * window["w"]))
        self.assertGreater(len(set(raw)), 2)

    def test_focus_command(self):
        self.assertEqual(ask({"cmd": "focus", "window": self.title.upper()}),
                         {"ok": True, "window": self.title})
        self.assertEqual(ask({"cmd": "snap", "window": None})["window"], self.title)


if __name__ == "__main__":
    unittest.main()
