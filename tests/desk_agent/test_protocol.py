#!/usr/bin/python3
# Conformance of a desk agent's protocol server over a real socket.
#
# Without settings it starts its own display, fixture window and Linux agent.
# To check another agent (the PowerShell one on Windows, say) by hand, point it
# there; the desktop needs at least one window open:
#   BRELK_DESK_PORT=9227 BRELK_DESK_TOKEN_FILE=token.txt python3 test_protocol.py
import json
import os
import time
import unittest

import desk_rig

rig = None
PORT = None
TOKEN = None


def setUpModule():
    global rig, PORT, TOKEN
    if os.environ.get("BRELK_DESK_PORT"):
        PORT = int(os.environ["BRELK_DESK_PORT"])
        with open(os.environ["BRELK_DESK_TOKEN_FILE"], encoding="utf-8-sig") as f:
            TOKEN = f.read().strip()
        return
    rig = desk_rig.Rig()
    rig.open_window("form", "Протокол")
    rig.start_agent()
    PORT, TOKEN = rig.port, rig.token


def tearDownModule():
    if rig is not None:
        rig.close()


def line(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class Framing(unittest.TestCase):
    def setUp(self):
        self.client = desk_rig.Client(PORT)

    def tearDown(self):
        self.client.close()

    def test_request_split_over_several_writes_is_assembled(self):
        data = line({"cmd": "ping", "token": TOKEN}) + b"\n"
        for part in (data[:3], data[3:11], data[11:]):
            self.client.send_raw(part)
            time.sleep(0.05)
        reply = json.loads(self.client.read_line())
        self.assertIs(reply["ok"], True)
        self.assertIsInstance(reply["pid"], int)
        self.assertIsInstance(reply["session"], int)

    def test_two_requests_in_one_write_get_two_replies_in_order(self):
        self.client.send_raw(line({"cmd": "nope1", "token": TOKEN}) + b"\n"
                             + line({"cmd": "nope2", "token": TOKEN}) + b"\n")
        self.assertEqual(json.loads(self.client.read_line())["error"], "неизвестная команда: nope1")
        self.assertEqual(json.loads(self.client.read_line())["error"], "неизвестная команда: nope2")

    def test_blank_lines_get_no_reply_and_crlf_ends_a_line(self):
        self.client.send_raw(b"\n   \r\n\t\n")
        self.assertTrue(self.client.nothing_pending())
        self.client.send_raw(line({"cmd": "ping", "token": TOKEN}) + b"\r\n")
        self.assertIs(json.loads(self.client.read_line())["ok"], True)

    def test_not_json_keeps_the_connection(self):
        self.client.send_raw(b"{cmd: ping\n")
        self.assertEqual(json.loads(self.client.read_line()), {"ok": False, "error": "не JSON"})
        self.client.send_raw(line({"cmd": "ping", "token": TOKEN}) + b"\n")
        self.assertIs(json.loads(self.client.read_line())["ok"], True)

    def test_hostile_lines_are_answered_and_the_agent_stays(self):
        cases = [(b"[" * 200000 + b"\n", {"ok": False, "error": "не JSON"}),
                 (b'{"cmd":"\\ud800x","token":"%s"}\n' % TOKEN.encode(),
                  {"ok": False, "error": "неизвестная команда: \ud800x"}),
                 (b"\xff\xfe{}\n", {"ok": False, "error": "не JSON"}),
                 (b'{"cmd":"ping","token":"%s"}\x00\n' % TOKEN.encode(),
                  {"ok": False, "error": "не JSON"})]
        for data, reply in cases:
            with self.subTest(data=data[:40]):
                self.client.send_raw(data)
                self.assertEqual(json.loads(self.client.read_line()), reply)
        self.client.send_raw(line({"cmd": "ping", "token": TOKEN}) + b"\n")
        self.assertIs(json.loads(self.client.read_line())["ok"], True)

    def test_replies_are_compact(self):
        self.client.send_raw(line({"cmd": "ping", "token": TOKEN}) + b"\n")
        raw = self.client.read_line()
        self.assertIn('"ok":true', raw)
        self.assertEqual(raw, raw.strip())
        self.assertNotIn(": ", raw)
        self.assertNotIn(", ", raw)

    def test_unfinished_line_at_close_gets_no_reply_and_next_client_is_served(self):
        self.client.send_raw(line({"cmd": "ping", "token": TOKEN}))
        self.client.close()
        reply = desk_rig.ask(PORT, TOKEN, {"cmd": "ping"})
        self.assertIs(reply["ok"], True)


class Connections(unittest.TestCase):
    def test_one_connection_at_a_time(self):
        holder = desk_rig.Client(PORT)
        try:
            holder.send_raw(line({"cmd": "ping", "token": TOKEN}) + b"\n")
            holder.read_line()
            waiting = desk_rig.Client(PORT)
            try:
                waiting.send_raw(line({"cmd": "ping", "token": TOKEN}) + b"\n")
                self.assertTrue(waiting.nothing_pending(0.5))
                holder.close()
                self.assertIs(json.loads(waiting.read_line())["ok"], True)
            finally:
                waiting.close()
        finally:
            holder.close()

    def test_a_reply_into_a_closed_connection_leaves_the_agent_serving(self):
        if rig is None:
            self.skipTest("needs the rig's window")
        gone = desk_rig.Client(PORT)
        gone.send_raw(line({"cmd": "act", "window": "протокол", "refs": [], "token": TOKEN,
                            "actions": [{"wait": 300}]}) + b"\n")
        gone.close()
        self.assertIs(desk_rig.ask(PORT, TOKEN, {"cmd": "ping"})["ok"], True)
        self.assertIs(rig.agent.poll(), None)


class Requests(unittest.TestCase):
    def test_command_and_field_names_without_case(self):
        self.assertIs(desk_rig.ask(PORT, TOKEN, {"cmd": "PING"})["ok"], True)
        self.assertIs(desk_rig.ask(PORT, None, {"CMD": "Ping", "Token": TOKEN})["ok"], True)
        self.assertIn("windows", desk_rig.ask(PORT, TOKEN, {"cmd": "Apps"}))

    def test_unknown_or_missing_command(self):
        cases = [({"cmd": "reboot"}, "неизвестная команда: reboot"),
                 ({}, "неизвестная команда: "),
                 ({"cmd": ""}, "неизвестная команда: ")]
        for request, error in cases:
            with self.subTest(request=request):
                self.assertEqual(desk_rig.ask(PORT, TOKEN, request),
                                 {"ok": False, "error": error})

    def test_json_that_is_no_object_counts_as_a_request_without_fields(self):
        client = desk_rig.Client(PORT)
        try:
            client.send_raw(b"[1,2]\n")
            self.assertEqual(json.loads(client.read_line()), {"ok": False, "error": "неверный токен"})
        finally:
            client.close()

    def test_token_is_required_on_every_request(self):
        wrong = [None, "", TOKEN + "x", TOKEN.upper(), TOKEN[:-1], 12345, True]
        for token in wrong:
            for cmd in ("ping", "apps", "snap", "nonsense"):
                with self.subTest(token=token, cmd=cmd):
                    request = {"cmd": cmd}
                    if token is not None:
                        request["token"] = token
                    self.assertEqual(desk_rig.ask(PORT, None, request),
                                     {"ok": False, "error": "неверный токен"})

    def test_digits_equal_to_the_window_count_find_nothing(self):
        count = len(desk_rig.ask(PORT, TOKEN, {"cmd": "apps"})["windows"])
        for cmd in ("snap", "shot", "focus", "act"):
            with self.subTest(cmd=cmd):
                reply = desk_rig.ask(PORT, TOKEN, {"cmd": cmd, "window": str(count),
                                                   "actions": [], "refs": []})
                self.assertEqual(reply, {"ok": False, "error": "окно не найдено: %d" % count})

    def test_ping_names_session_and_pid(self):
        reply = desk_rig.ask(PORT, TOKEN, {"cmd": "ping"})
        self.assertEqual(set(reply), {"ok", "session", "pid"})
        if rig is not None:
            self.assertEqual(reply["session"], rig.display.number)
            self.assertEqual(reply["pid"], rig.agent.pid)


if __name__ == "__main__":
    unittest.main()
