# Test rig of the desk agent: an Xvfb display, GTK fixture windows, the agent
# itself with a token file, and a line client for the desk protocol.
#
# Everything is started here and ended by pid: the display, a session bus with
# a private runtime directory (the accessibility bus it activates keeps its
# socket there, so parallel rigs do not meet), the windows and the agent.
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
AGENT = os.environ.get("BRELK_DESK_AGENT_SCRIPT",
                       os.path.join(ROOT, "tools", "desk", "src", "brelk-desk-agent.py"))
FIXTURE = os.path.join(HERE, "fixture_window.py")
PYTHON = "/usr/bin/python3"


def stop(proc):
    if proc is None:
        return
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()


def wait_until(check, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(step)


class Display:
    """A private Xvfb server; its number comes back through -displayfd."""

    def __init__(self, width=1280, height=800):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % (width, height),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            stop(self.proc)
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        self.number = int(number)

    def env(self, **extra):
        env = dict(os.environ)
        env["DISPLAY"] = self.name
        env["GDK_BACKEND"] = "x11"
        env.pop("NO_AT_BRIDGE", None)
        env.update(extra)
        return env

    def close(self):
        stop(self.proc)


class SessionBus:
    """A session bus for one display; its activated services follow it out."""

    def __init__(self, display):
        self.runtime = tempfile.mkdtemp(prefix="brelk-desk-run-")
        os.chmod(self.runtime, 0o700)
        env = display.env(XDG_RUNTIME_DIR=self.runtime)
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            stop(self.proc)
            raise RuntimeError("dbus-daemon did not start")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.address
        os.environ["XDG_RUNTIME_DIR"] = self.runtime

    def close(self):
        stop(self.proc)
        shutil.rmtree(self.runtime, ignore_errors=True)


class Rig:
    """Display, fixture windows and one running agent in a private home."""

    def __init__(self):
        self.display = Display()
        os.environ["DISPLAY"] = self.display.name
        self.bus = SessionBus(self.display)
        self.home = tempfile.mkdtemp(prefix="brelk-desk-")
        os.chmod(self.home, 0o700)
        self.token = "t-" + os.urandom(12).hex()
        self.token_file = os.path.join(self.home, "agent.token")
        fd = os.open(self.token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, (self.token + "\n").encode())
        os.close(fd)
        self.windows = []
        self.agent = None
        self.port = None

    def open_window(self, *args):
        proc = subprocess.Popen([PYTHON, FIXTURE] + [str(a) for a in args],
                                env=self.display.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        line = proc.stdout.readline()
        if line.strip() != "shown":
            stop(proc)
            raise RuntimeError("fixture window did not show")
        self.windows.append(proc)
        return proc

    def open_program(self, argv):
        proc = subprocess.Popen(argv, env=self.display.env(), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.windows.append(proc)
        return proc

    def start_agent(self, port=0, token_file=None):
        out = os.path.join(self.home, "brelk-desk.out")
        if os.path.exists(out):
            os.remove(out)
        errors = os.path.join(self.home, "agent.stderr")
        self.agent_errors = open(errors, "a")
        self.agent = subprocess.Popen(
            [PYTHON, AGENT, "--port", str(port), "--token-file", token_file or self.token_file],
            env=self.display.env(HOME=self.home), stdout=subprocess.DEVNULL,
            stderr=self.agent_errors, text=True)

        def ready():
            if self.agent.poll() is not None:
                with open(errors) as f:
                    raise RuntimeError("agent ended: " + f.read())
            try:
                with open(out) as f:
                    return f.read()
            except FileNotFoundError:
                return None
        line = wait_until(ready)
        self.port = int(line.split("port=")[1].split()[0])
        return line

    def read_log(self):
        try:
            with open(os.path.join(self.home, "brelk-desk.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        if self.agent is not None and self.agent.poll() is not None:
            # the agent ended on its own: show why
            sys.stderr.write("agent ended early (%s), log:\n%s" % (self.agent.returncode, self.read_log()))
            with open(os.path.join(self.home, "agent.stderr")) as f:
                sys.stderr.write(f.read())
        stop(self.agent)
        if self.agent is not None:
            self.agent_errors.close()
        for proc in self.windows:
            stop(proc)
        self.bus.close()
        self.display.close()
        shutil.rmtree(self.home, ignore_errors=True)


class Client:
    """One TCP connection to the agent; replies are read line by line."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=60)
        self.buffer = b""

    def send_raw(self, data):
        self.sock.sendall(data)

    def read_line(self):
        while b"\n" not in self.buffer:
            block = self.sock.recv(65536)
            if not block:
                raise EOFError("agent closed the connection")
            self.buffer += block
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode("utf-8")

    def request(self, obj):
        self.send_raw(json.dumps(obj, ensure_ascii=False).encode("utf-8") + b"\n")
        return json.loads(self.read_line())

    def nothing_pending(self, wait=0.3):
        """True when no reply arrives within the wait."""
        self.sock.settimeout(wait)
        try:
            block = self.sock.recv(65536)
        except socket.timeout:
            return not self.buffer
        finally:
            self.sock.settimeout(60)
        self.buffer += block
        return False

    def close(self):
        self.sock.close()


def ask(port, token, obj):
    """One request on its own connection, the way the desk tool talks."""
    request = dict(obj)
    if token is not None:
        request["token"] = token
    client = Client(port)
    try:
        return client.request(request)
    finally:
        client.close()


def accessible_app(pid):
    """The AT-SPI application of a fixture process, as the test reads it back."""
    import pyatspi
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def find_accessible(node, role_name, name=None):
    for child in node:
        if child is None:
            continue
        if child.getRoleName() == role_name and (name is None or child.name == name):
            return child
        found = find_accessible(child, role_name, name)
        if found is not None:
            return found
    return None


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise AssertionError("not a PNG")
    return struct.unpack(">II", data[16:24])


def png_rows(data):
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IDAT":
            idat += body
        pos += 12 + length
    return zlib.decompress(idat)
