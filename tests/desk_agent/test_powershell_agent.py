#!/usr/bin/python3
# The PowerShell desk agent cannot run here, so it is checked as text: it parses
# with the PowerShell grammar, holds the protocol's texts, functions and native
# declarations, shares its texts with the Linux agent, and the desk program
# carries both scripts byte for byte.
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import desk_rig

SRC = os.path.join(desk_rig.ROOT, "tools", "desk", "src")
PS1 = os.path.join(SRC, "brelk-desk-agent.ps1")
LINUX = desk_rig.AGENT
GRAMMAR = os.environ.get("BRELK_PS_GRAMMAR_MODULES", "")
DESK = os.environ.get("BRELK_DESK_EXE", "")
# The grammar is a large wasm module; without these V8 keeps recompiling it in
# the background and the process takes many seconds to exit.
NODE = ["node", "--liftoff", "--no-wasm-tier-up", "--no-wasm-dynamic-tiering"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


# Texts both agents send or write, cut at their placeholders.
SHARED_TEXTS = [
    # replies
    "не JSON", "неверный токен", "неизвестная команда: ", "окно не найдено: ",
    "окно без UIA-элемента: ",
    # result lines
    "пропуск: неизвестное действие (click/set/type/keys/toggle/focus)",
    "пропуск: в окне без UIA доступны click_at/keys",
    "ошибка: в действии ", " нет адреса eN", "ошибка: адрес ", " неизвестен (сделай snap)",
    "ошибка: элемент ", " пропал (страница изменилась?)",
    "wait_sel: появился за ", "wait_sel: не дождался name='", "' aid='", "' за ",
    " мс", " символов", "keys: ", "type: ", "click_at(окно) ", "click_at ", " → ",
    "не нашёл элемент: name='", "не нашёл поле: name='",
    # method words
    "'invoke'", "'select'", "mouse:", "'setvalue'", "'toggle'", "'focus'", "'focus-click'",
    # log and ready file
    "start port=", " session=", " pid=", "listen failed: ", "listening", "client connected",
    "cmd ", " failed: ", "session error: ", "FATAL: ", " | ", "ready port=",
    "token refused: cannot open token file", "token refused: token file is empty",
    "brelk-desk.log", "brelk-desk.out",
]

INTERACTIVE = ["Button", "Edit", "Hyperlink", "CheckBox", "ComboBox", "ListItem", "MenuItem",
               "TabItem", "RadioButton", "Slider", "Spinner", "TreeItem", "Text", "Document",
               "SplitButton", "ToolBar"]

FUNCTIONS = ["Get-Root", "Clamp-Int", "Find-Windows", "Find-NativeWindows", "Find-NativeWindow",
             "Resolve-Window", "Get-WindowElement", "Walk-Tree", "Find-BySelector",
             "Resolve-ByPath", "Type-Name", "Is-Actionable", "El-Line", "Cmd-Apps", "Cmd-Snap",
             "Cmd-Act", "Cmd-Shot", "Cmd-Focus", "Invoke-OnElement", "Write-Reply", "Log"]


class PowerShellAgent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.raw = read(PS1)
        cls.text = cls.raw.decode("utf-8")

    def test_is_utf8_without_byte_order_mark(self):
        # the deployment puts the mark in front; the carried text has none
        self.assertFalse(self.raw.startswith(b"\xef\xbb\xbf"))

    def test_parses_without_error_nodes(self):
        if not GRAMMAR:
            self.skipTest("BRELK_PS_GRAMMAR_MODULES is not set")
        proc = subprocess.run(NODE + [os.path.join(desk_rig.HERE, "ps_grammar", "parse_check.cjs"),
                               GRAMMAR, PS1], capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("root=program errors=0", proc.stdout)

    def test_grammar_check_sees_errors(self):
        if not GRAMMAR:
            self.skipTest("BRELK_PS_GRAMMAR_MODULES is not set")
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        broken = os.path.join(work, "broken.ps1")
        with open(broken, "wb") as f:
            f.write(self.raw.replace(b"function Walk-Tree($root, [int]$max = 4000) {",
                                     b"function Walk-Tree($root, [int]$max = 4000 {", 1))
        proc = subprocess.run(NODE + [os.path.join(desk_rig.HERE, "ps_grammar", "parse_check.cjs"),
                               GRAMMAR, broken], capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)

    def test_texts_of_both_agents(self):
        linux = read(LINUX).decode("utf-8")
        for piece in SHARED_TEXTS:
            with self.subTest(text=piece):
                self.assertTrue(piece in self.text, "PowerShell agent lacks %r" % piece)
                self.assertTrue(piece.strip("'") in linux, "Linux agent lacks %r" % piece)

    def test_script_functions_and_parameters(self):
        for name in FUNCTIONS:
            with self.subTest(function=name):
                self.assertRegex(self.text, r"(?m)^function %s\b" % re.escape(name))
        self.assertIn("[int]$Port = 9227", self.text)
        self.assertIn("[string]$TokenFile = ''", self.text)
        # the token never travels on the command line
        self.assertNotRegex(self.text, r"\[string\]\$Token\s*=")
        self.assertIn("Add-Type -AssemblyName UIAutomationClient", self.text)
        self.assertIn("Add-Type -AssemblyName UIAutomationTypes", self.text)
        self.assertIn("Add-Type -AssemblyName System.Drawing", self.text)

    def test_native_declarations(self):
        user = re.search(r"-Namespace BrelkW -Name U -MemberDefinition @'\n(.*?)\n'@",
                         self.text, re.S)
        native = re.search(r"-Namespace BrelkN -Name W -MemberDefinition @'\n(.*?)\n'@",
                           self.text, re.S)
        self.assertIsNotNone(user)
        self.assertIsNotNone(native)
        for name in ("ShowWindow", "BringWindowToTop", "SetForegroundWindow",
                     "GetForegroundWindow", "SetCursorPos", "mouse_event"):
            self.assertIn(" %s(" % name, user.group(1))
        for name in ("EnumWindows", "IsWindowVisible", "GetWindowText", "GetClassName",
                     "GetWindowRect"):
            self.assertIn(" %s(" % name, native.group(1))
        self.assertIn("public delegate bool EnumProc(IntPtr hWnd, IntPtr lParam);", native.group(1))
        self.assertIn("public struct RECT { public int L; public int T; public int R; public int B; }",
                      native.group(1))

    def test_interactive_types_and_kind_order(self):
        listed = re.search(r"\$Interactive = @\((.*?)\)", self.text, re.S).group(1)
        self.assertEqual(re.findall(r"'(\w+)'", listed), INTERACTIVE)
        kinds = re.search(r"\$Kinds = @\((.*?)\)", self.text, re.S).group(1)
        self.assertEqual(re.findall(r"'(\w+)'", kinds),
                         ["click", "click_at", "set", "type", "keys", "toggle", "focus",
                          "click_sel", "set_sel", "wait", "wait_sel"])

    def test_protocol_details(self):
        for piece in ("[System.Net.IPAddress]::Loopback", "$client.NoDelay = $true",
                      "New-Object byte[] 8192", "IndexOf([byte]10)", ".Trim()",
                      "ConvertTo-Json -InputObject $reply -Compress -Depth 6",
                      "Start-Sleep -Milliseconds 200", "Start-Sleep -Milliseconds 300",
                      "ShowWindow($h, 9)", "mouse_event(0x0002", "mouse_event(0x0004",
                      "New-Object -ComObject WScript.Shell", "ImageFormat]::Png",
                      "[Convert]::ToBase64String", "[System.StringComparison]::Ordinal",
                      "'HH:mm:ss'", "'[{0}] {1}'", "StringBuilder 512", "StringBuilder 256"):
            with self.subTest(piece=piece):
                self.assertIn(piece, self.text)


class Carried(unittest.TestCase):
    def test_desk_carries_both_scripts_byte_for_byte(self):
        if not DESK:
            self.skipTest("the desk program is not part of this build")
        program = read(DESK)
        for script in (PS1, LINUX):
            with self.subTest(script=os.path.basename(script)):
                self.assertTrue(read(script) in program,
                                "%s is not carried byte for byte" % os.path.basename(script))


if __name__ == "__main__":
    unittest.main()
