"""Real desktop peers for end-to-end tests of the Quarvane Uploader (standard library only).

Run with /usr/bin/python3 (Debian's dbus and dbusmock modules live there). One `Desktop` is one
private desktop: every peer starts on demand, on a free display and port, and every process it
started (and their children) is stopped by process id when the `with` block ends, however it ends.

    with Desktop() as desktop:
        desktop.start_display()                     # private bus, Xvfb (-displayfd), openbox
        base_url = desktop.start_standin()          # tools/service_standin.py on 127.0.0.1
        app = desktop.start_app()                   # WebKitWebDriver + the program --automation
        answer = app.invoke("default_base_url")     # {"ok": True, "value": ...} or {"ok": False, "error": TEXT}
        value = app.execute_async("const done = arguments[0]; done(1)")
        wid = desktop.window_id("Quarvane Uploader")
        desktop.wait_for(lambda: desktop.is_viewable(wid))
        app.screenshot("build/e2e-window.png")

Peers: start_bus, start_display (Xvfb + openbox, window_manager=False for none), start_tray
(trayer), start_keyring (gnome-keyring-daemon, secrets only), start_notifications (dbusmock's
notification daemon; its log file is `desktop.notification_log`), start_standin, start_app (the
driver and a WebDriver session that starts the program), run_program (the program or another
binary without the driver, as a Popen). HOME and the XDG folders are a fresh temporary folder; the
default browser is a desktop entry that fetches the address with curl (so a sign-in completes at
the stand-in), or headless Chromium after `use_chromium(FLAG, ...)`. `desktop.env` is the
environment every peer gets; `desktop.x(cmd, ...)` runs an X tool there and returns its output.

The program is $QUARVANE_BUILD_DIR/quarvane-uploader (default: build/ of this checkout).
"""

import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("QUARVANE_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
PROGRAM = os.path.join(BUILD_DIR, "quarvane-uploader")
WINDOW_TITLE = "Quarvane Uploader"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

BROWSER_ENTRY = """[Desktop Entry]
Type=Application
Name=Test browser
Exec=/usr/bin/curl -s -L -o /dev/null %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
"""

CHROMIUM = ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run"]


class DesktopError(Exception):
    pass


def wait_for(predicate, timeout=10.0, interval=0.02, what="a condition"):
    """Polls predicate until it returns a true value, which it returns; raises after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise DesktopError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children_of(pid):
    """Every descendant process id of pid, found through /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            continue
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


class Session:
    """One W3C WebDriver session with the program, through WebKitWebDriver."""

    def __init__(self, desktop, port, session_id, program_pid):
        self.desktop = desktop
        self.base = f"http://127.0.0.1:{port}/session/{session_id}"
        self.program_pid = program_pid

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return json.loads(reply.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            raise DesktopError(f"WebDriver {method} {path}: {error.read().decode(errors='replace')}") from None

    def execute(self, script, *args):
        """Runs script (a function body; `arguments` holds args) and returns its value."""
        return self.request("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60):
        """Runs script; its last argument is the callback that returns the value."""
        return self.request("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def invoke(self, name, args=None, timeout=60):
        """One bridge call: {"ok": True, "value": V} or {"ok": False, "error": TEXT}."""
        return self.execute_async(
            "const [name, args, done] = arguments;"
            "window.Quarvane.invoke(name, args).then("
            "  (value) => done({ok: true, value: value === undefined ? null : value}),"
            "  (error) => done({ok: false, error: String(error)}));",
            name, {} if args is None else args, timeout=timeout)

    def find(self, css):
        """The first element matching a CSS selector (a WebDriver element reference)."""
        return self.request("POST", "/element", {"using": "css selector", "value": css})

    def find_all(self, css):
        return self.request("POST", "/elements", {"using": "css selector", "value": css})

    def click(self, element):
        self.request("POST", f"/element/{element_id(element)}/click", {})

    def text(self, element):
        return self.request("GET", f"/element/{element_id(element)}/text")

    def next_frame(self):
        """Waits for two animation frames, so a screenshot shows what the last action drew."""
        self.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")

    def screenshot(self, path):
        """Writes the window's screenshot (PNG) to path, taken from the X server.

        WebDriver's own screenshot never answers while the view draws without compositing (as the
        program does), so the window is grabbed from outside instead.
        """
        self.next_frame()
        return self.desktop.screenshot_window(self.desktop.window_id(), path)

    def close(self):
        try:
            self.request("DELETE", "", timeout=10)
        except (DesktopError, OSError):
            pass  # The program may already be gone; its processes are stopped by id anyway.


def element_id(element):
    return next(iter(element.values()))


class Desktop:
    def __init__(self):
        self.processes = []
        self.sessions = []
        self.home = tempfile.mkdtemp(prefix="quarvane-e2e-")
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("XDG_", "DBUS_", "WAYLAND_")) and key not in ("DISPLAY",)}
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
            "GDK_BACKEND": "x11",
        })
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[key], mode=0o700, exist_ok=True)
        applications = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "test-browser.desktop"), "w") as f:
            f.write(BROWSER_ENTRY)
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                    "x-scheme-handler/https=test-browser.desktop\n")
        self.notification_log = os.path.join(self.home, "notifications.log")
        self.browser_pids = os.path.join(self.home, "browser.pids")
        self.standin_url = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # -- processes -------------------------------------------------------------------------------

    def spawn(self, argv, **kwargs):
        """Starts argv with the desktop's environment and records it to be stopped."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        process = subprocess.Popen(argv, env=self.env, **kwargs)
        self.processes.append(process)
        return process

    def stop(self):
        """Stops every process started here and all of their children, newest first."""
        for session in reversed(self.sessions):
            session.close()
        self._stop_browsers()
        for process in reversed(self.processes):
            for pid in reversed(children_of(process.pid)):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes.clear()
        shutil.rmtree(self.home, ignore_errors=True)

    def use_chromium(self, *flags):
        """Makes headless Chromium the default browser. Each address opens in a Chromium of its own
        with a fresh profile (a second one on a profile in use would refuse to start); the program
        launches it detached, so each records its process id to be stopped with the rest."""
        script = os.path.join(self.home, "chromium-browser")
        profiles = shlex.quote(os.path.join(self.home, "chromium-XXXXXX"))
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\necho $$ >> {shlex.quote(self.browser_pids)}\n"
                    f"exec {shlex.join(CHROMIUM + list(flags))} --user-data-dir=\"$(mktemp -d {profiles})\" \"$@\"\n")
        os.chmod(script, 0o755)
        with open(os.path.join(self.env["XDG_DATA_HOME"], "applications", "test-browser.desktop"), "w") as f:
            f.write(BROWSER_ENTRY.replace("/usr/bin/curl -s -L -o /dev/null", script))

    def _stop_browsers(self):
        try:
            with open(self.browser_pids) as f:
                pids = [int(line) for line in f]
        except OSError:
            return
        for pid in pids:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if self.home.encode() not in f.read():
                        continue  # ended, and its id now another process's
            except OSError:
                continue
            for victim in [*reversed(children_of(pid)), pid]:
                try:
                    os.kill(victim, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def x(self, *argv, check=True):
        """Runs an X or D-Bus tool in the desktop's environment; returns its standard output."""
        result = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=30)
        if check and result.returncode != 0:
            raise DesktopError(f"{argv[0]} failed: {result.stderr.strip()}")
        return result.stdout

    wait_for = staticmethod(wait_for)

    # -- peers -----------------------------------------------------------------------------------

    def start_bus(self):
        if "DBUS_SESSION_BUS_ADDRESS" in self.env:
            return
        config = os.path.join(self.home, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG)
        read_end, write_end = os.pipe()
        self.spawn(["dbus-daemon", "--nofork", f"--config-file={config}", f"--print-address={write_end}"],
                   pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as f:
            address = f.readline().strip()
        if not address:
            raise DesktopError("dbus-daemon printed no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def start_display(self, window_manager=True):
        """A private bus, Xvfb on a free display and, unless told otherwise, openbox."""
        self.start_bus()
        if "DISPLAY" in self.env:
            return
        read_end, write_end = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                   pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number.isdigit():
            raise DesktopError("Xvfb reported no display")
        self.env["DISPLAY"] = ":" + number
        if window_manager:
            self.spawn(["openbox", "--sm-disable"])
            wait_for(lambda: "window id" in self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False),
                     what="openbox")

    def start_tray(self):
        self.start_display()
        self.spawn(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24",
                    "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false"])
        wait_for(self._tray_owned, what="the tray")

    def _tray_owned(self):
        script = ("import ctypes, sys\n"
                  "x = ctypes.cdll.LoadLibrary('libX11.so.6')\n"
                  "x.XOpenDisplay.restype = ctypes.c_void_p\n"
                  "d = x.XOpenDisplay(None)\n"
                  "x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]\n"
                  "x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]\n"
                  "a = x.XInternAtom(d, b'_NET_SYSTEM_TRAY_S0', 0)\n"
                  "sys.exit(0 if x.XGetSelectionOwner(d, a) else 1)\n")
        return subprocess.run([sys.executable, "-c", script], env=self.env).returncode == 0

    def start_keyring(self, password="e2e-password"):
        self.start_bus()
        process = self.spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                             stdin=subprocess.PIPE)
        process.stdin.write(password.encode())
        process.stdin.close()
        self.x("gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.secrets")

    def start_notifications(self, parameters=None):
        self.start_bus()
        argv = ["/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon",
                "-l", self.notification_log]
        if parameters is not None:
            argv += ["-p", json.dumps(parameters)]
        self.spawn(argv)
        self.x("gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.Notifications")

    def start_standin(self, *args):
        """The service stand-in on 127.0.0.1; returns its base URL."""
        process = self.spawn([sys.executable, os.path.join(SOURCE_DIR, "tools", "service_standin.py"),
                              "--port", "0", *args], stdout=subprocess.PIPE, text=True)
        port = process.stdout.readline().strip()
        if not port.isdigit():
            raise DesktopError("the stand-in printed no port")
        self.standin_url = f"http://127.0.0.1:{port}"
        return self.standin_url

    def run_program(self, args=(), program=PROGRAM, **kwargs):
        """Starts the program (or another binary) directly, without the driver."""
        self.start_display()
        return self.spawn([program, *args], **kwargs)

    def start_app(self, args=(), program=PROGRAM):
        """Starts WebKitWebDriver and a session whose browser is the program run with --automation."""
        self.start_display()
        port = free_port()
        driver = self.spawn(["WebKitWebDriver", f"--port={port}"])
        status = f"http://127.0.0.1:{port}/status"

        def ready():
            try:
                with urllib.request.urlopen(status, timeout=2) as reply:
                    return json.loads(reply.read())["value"].get("ready")
            except OSError:
                return False

        wait_for(ready, what="WebKitWebDriver")
        body = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(program), "args": ["--automation", *args]}}}}
        request = urllib.request.Request(f"http://127.0.0.1:{port}/session", data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=60) as reply:
                session_id = json.loads(reply.read())["value"]["sessionId"]
        except urllib.error.HTTPError as error:
            raise DesktopError(f"no WebDriver session: {error.read().decode(errors='replace')}") from None
        program_pid = next((pid for pid in children_of(driver.pid) if self._is_program(pid, program)), None)
        session = Session(self, port, session_id, program_pid)
        self.sessions.append(session)
        return session

    @staticmethod
    def _is_program(pid, program):
        try:
            return os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(program)
        except OSError:
            return False

    # -- windows ---------------------------------------------------------------------------------

    def window_ids(self, name=WINDOW_TITLE, visible_only=False):
        argv = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", f"^{name}$"]
        return [int(line) for line in self.x(*argv, check=False).split()]

    def window_id(self, name=WINDOW_TITLE, timeout=15):
        """The X window id of the top-level window titled name, waiting for it to exist."""
        def top_level():
            # GTK names its client window only; the window manager's frame carries no WM_CLASS,
            # and the tray icon, which shares the title, is an XEmbed plug.
            for wid in self.window_ids(name):
                props = self.x("xprop", "-id", str(wid), "WM_CLASS", "_XEMBED_INFO", check=False)
                if "WM_CLASS(STRING)" in props and "_XEMBED_INFO(" not in props:
                    return wid
            return None
        return wait_for(top_level, timeout=timeout, what=f"the window {name!r}")

    def map_state(self, wid):
        for line in self.x("xwininfo", "-id", str(wid)).splitlines():
            if "Map State:" in line:
                return line.split(":", 1)[1].strip()
        return None

    def is_viewable(self, wid):
        return self.map_state(wid) == "IsViewable"

    def geometry(self, wid):
        info = {}
        for line in self.x("xwininfo", "-id", str(wid)).splitlines():
            key, _, value = line.strip().partition(":")
            info[key] = value.strip()
        return int(info["Width"]), int(info["Height"])

    def properties(self, wid):
        return self.x("xprop", "-id", str(wid))

    def screenshot_window(self, wid, path):
        """One window as a PNG (ImageMagick's import)."""
        self.x("import", "-window", str(wid), path)
        return path

    def screenshot_root(self, path):
        """The whole screen as a PNG (ImageMagick's import)."""
        self.x("import", "-window", "root", path)
        return path
