#!/usr/bin/python3
# The send-keys reader of the Linux desk agent, without any display.
import importlib.util
import unittest

import desk_rig

spec = importlib.util.spec_from_file_location("desk_agent", desk_rig.AGENT)
agent = importlib.util.module_from_spec(spec)
spec.loader.exec_module(agent)


class SendKeys(unittest.TestCase):
    def test_strokes(self):
        cases = [
            ("ab", [("", "a"), ("", "b")]),
            ("Жё", [("", "Ж"), ("", "ё")]),
            ("+a", [("+", "a")]),
            ("^%x", [("^%", "x")]),
            ("%^x", [("^%", "x")]),
            ("+(ab)c", [("+", "a"), ("+", "b"), ("", "c")]),
            ("^(+(a)b)", [("+^", "a"), ("^", "b")]),
            ("~", [("", "Return")]),
            ("+~", [("+", "Return")]),
            ("{ENTER}{tab}{Esc}", [("", "Return"), ("", "Tab"), ("", "Escape")]),
            ("{BS}{BKSP}{BACKSPACE}", [("", "BackSpace")] * 3),
            ("{DEL}{delete}{INS}", [("", "Delete"), ("", "Delete"), ("", "Insert")]),
            ("{PGUP}{PGDN}{HOME}{END}", [("", "Page_Up"), ("", "Page_Down"), ("", "Home"),
                                         ("", "End")]),
            ("{F1}{F12}{F16}", [("", "F1"), ("", "F12"), ("", "F16")]),
            ("{ADD}{SUBTRACT}{MULTIPLY}{DIVIDE}", [("", "KP_Add"), ("", "KP_Subtract"),
                                                   ("", "KP_Multiply"), ("", "KP_Divide")]),
            ("{+}{^}{%}{~}{(}{)}", [("", c) for c in "+^%~()"]),
            ("{{}{}}", [("", "{"), ("", "}")]),
            ("{LEFT 3}", [("", "Left")] * 3),
            ("{x 2}", [("", "x")] * 2),
            ("+{TAB}", [("+", "Tab")]),
            ("a b", [("", "a"), ("", " "), ("", "b")]),
            ("[]", [("", "["), ("", "]")]),
            ("", []),
        ]
        for text, strokes in cases:
            with self.subTest(text=text):
                self.assertEqual(agent.parse_send_keys(text), strokes)

    def test_malformed(self):
        for text in ("{", "{}", "{NOPE}", "(a", "a)", "{ENTER", "+(a"):
            with self.subTest(text=text):
                with self.assertRaises(agent.AgentError) as caught:
                    agent.parse_send_keys(text)
                self.assertEqual(str(caught.exception), "неверная запись клавиш: " + text)


class Numbers(unittest.TestCase):
    def test_to_int_rounds_halves_to_even(self):
        cases = [(2.5, 2), (3.5, 4), (-2.5, -2), ("7", 7), (" 8.5 ", 8), ("1e3", 1000),
                 (None, 0), (True, 1), (10, 10)]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(agent.to_int(value), expected)
        for value in ("abc", "", [1], {"a": 1}, float("nan")):
            with self.subTest(value=value):
                with self.assertRaises(agent.AgentError):
                    agent.to_int(value)

    def test_clamp_int(self):
        cases = [(float("nan"), 0), (float("inf"), 0), (float("-inf"), 0), (32000.4, 32000),
                 (32001, 32000), (-40000, -32000), (10.5, 10), (11.5, 12), (-0.4, 0)]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(agent.clamp_int(value), expected)


if __name__ == "__main__":
    unittest.main()
