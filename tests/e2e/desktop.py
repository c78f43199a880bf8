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

Peers: start_bus, start_display (Xvfb + openbox, window_manager=False for none; two monitors side by
side after use_two_monitors), start_tray (trayer at the bottom or top edge), start_accessibility (the
accessibility bus, so that dialog_contents, answer_dialog and choose_folder read what a dialog shows
before they type into it), start_keyring (gnome-keyring-daemon, secrets only), start_notifications (dbusmock's
notification daemon; its log file is `desktop.notification_log`), start_standin, start_front (the
program's compiled https base URL answered on loopback by a target such as the stand-in), start_app
(the driver and a WebDriver session that starts the program), run_program (the program or another
binary without the driver, as a Popen). HOME and the XDG folders are a fresh temporary folder; the
default browser is a desktop entry that fetches the address with curl (so a sign-in completes at
the stand-in), or headless Chromium after `use_chromium(FLAG, ...)`. `desktop.env` is the
environment every peer gets; `desktop.x(cmd, ...)` runs an X tool there and returns its output.
Peers die with the test's process even when it is killed outright. Every wait is a poll with a
deadline scaled to the machine (machine_scale: the build's QUARVANE_TIMEOUT_SCALE times the load).

The program is $QUARVANE_BUILD_DIR/quarvane-uploader (default: build/ of this checkout).
"""

import ctypes
import ctypes.util
import http.server
import json
import os
import select
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("QUARVANE_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
PROGRAM = os.path.join(BUILD_DIR, "quarvane-uploader")
INVOKE = os.path.join(BUILD_DIR, "invoke")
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


OPENBOX_CONFIG = '<?xml version="1.0"?><openbox_config xmlns="http://openbox.org/3.4/rc"/>\n'

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A test runner that is killed outright must not leave its peers behind.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class DesktopError(Exception):
    pass


def machine_scale():
    """How much longer than on an idle machine anything may take here: the build's own factor
    (QUARVANE_TIMEOUT_SCALE, larger for a sanitized build) times the run queue's excess over the
    processors."""
    load = os.getloadavg()[0] / (os.cpu_count() or 1)
    return float(os.environ.get("QUARVANE_TIMEOUT_SCALE", "1")) * max(1.0, load)


def scaled(seconds):
    return seconds * machine_scale()


def wait_for(predicate, timeout=60.0, interval=0.02, what="a condition"):
    """Polls predicate until it returns a true value, which it returns; raises once the timeout,
    scaled to the machine, has passed."""
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise DesktopError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def compiled_base_url():
    """The service base URL built into the program (build/invoke answers it without a display)."""
    answer = subprocess.run([INVOKE, "default_base_url"], capture_output=True, text=True, check=True).stdout
    return json.loads(answer.strip().splitlines()[-1].removeprefix("ok "))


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


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """A request handler that logs nothing; send_body answers a whole body at once."""

    def send_body(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class LoopbackHttp:
    """A threaded HTTP server on a free loopback port, serving handler (a handler class) until close."""

    def __init__(self, handler):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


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
            with urllib.request.urlopen(request, timeout=scaled(timeout)) as reply:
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

    def content_text(self, element):
        """The element's text as the page wrote it. WebKit's rendered element text is empty for a
        line cut short with an ellipsis, and upper-cased where the style sheet says so."""
        return self.request("GET", f"/element/{element_id(element)}/property/textContent")

    def retried(self, action, attempts=20):
        """Runs action again while the page redraws under it: every drawing replaces the elements,
        so one found a moment ago may be stale by the time it is read or clicked."""
        for attempt in range(attempts):
            try:
                return action()
            except DesktopError as error:
                if "stale element" not in str(error) or attempt == attempts - 1:
                    raise
                time.sleep(0.02)

    def read(self, css):
        """The text (as the page wrote it) of the first element matching css, or None while there is
        none. Read inside the page: the page redraws under every progress event, and an element
        handle taken a moment before may be gone by the time it is read."""
        return self.execute("const found = document.querySelector(arguments[0]);"
                            "return found ? found.textContent : null;", css)

    def count(self, css):
        """How many elements match css, counted in the page: no element handle can go stale."""
        return self.execute("return document.querySelectorAll(arguments[0]).length;", css)

    def read_all(self, css):
        """The texts of every element matching css, read inside the page as read() does."""
        return self.execute("return [...document.querySelectorAll(arguments[0])].map((found) => found.textContent);",
                            css)

    def click_css(self, css, index=0):
        """Clicks the element matching css at index, waiting for it to exist."""
        def click():
            found = self.find_all(css)
            if len(found) <= index:
                return False
            self.click(found[index])
            return True
        wait_for(lambda: self.retried(click), what=f"an element {css!r}")

    def click_until_taken(self, css, timeout=60):
        """Clicks the element matching css until the page takes the click, which it shows by a new
        activity line: the page ignores clicks while a flow is still ending after its last line."""
        before = self.read(".actlast")

        def taken():
            if self.read(".actlast") != before:
                return True
            self.click_css(css)
            return False
        self.wait(taken, f"the page to take a click on {css!r}", timeout=timeout)

    def wait(self, predicate, what, timeout=60):
        """wait_for, whose failure also says what the page's newest activity line holds."""
        try:
            return wait_for(predicate, timeout=timeout, what=what)
        except DesktopError as error:
            raise DesktopError(f"{error}; the newest activity is {self.read('.actlast')!r}") from None

    def wait_for_text(self, css, expected, timeout=15):
        """Waits until the first element matching css holds expected; returns its text."""
        seen = [None]

        def holds():
            text = seen[0] = self.read(css)
            return text if text is not None and expected in text else None
        try:
            return wait_for(holds, timeout=timeout, what=f"{expected!r} in {css!r}")
        except DesktopError as error:
            raise DesktopError(f"{error}; it holds {seen[0]!r}, and the newest activity is "
                               f"{self.read('.actlast')!r}") from None

    def press(self, element):
        """Moves the pointer to the element's middle and holds its button down (WebDriver actions)."""
        self.request("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "origin": element, "x": 0, "y": 0},
                        {"type": "pointerDown", "button": 0}]}]})

    def release_press(self):
        """Lets go of the button that press() holds, where the pointer is."""
        self.request("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerUp", "button": 0}]}]})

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


class ServiceFront:
    """The program's https base URL played on loopback.

    A proxy that accepts CONNECT for any host, ends TLS there with a certificate made for that host
    (trusted through SSL_CERT_FILE) and forwards the plain HTTP to `target` (a port on 127.0.0.1).
    `send_rate` (bytes per second, 0 for no limit) slows what the client sends; `hold_reply`
    (seconds) holds each reply's body back after its headers. Both, and `target`, may change while
    it runs.
    """

    def __init__(self, folder, host, target):
        self.host, self.target = host, target
        self.send_rate, self.hold_reply = 0, 0.0
        self.cert, key = os.path.join(folder, "front-cert.pem"), os.path.join(folder, "front-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        f"/CN={host}", "-addext", f"subjectAltName=DNS:{host}", "-keyout", key, "-out", self.cert],
                       check=True, capture_output=True)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(self.cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.closed = False
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def close(self):
        # The listener's descriptor is released only once its thread has left accept: a number
        # freed earlier can go to the next test's front, whose connections this thread would then
        # take and answer with this front's certificate.
        self.closed = True
        self.listener.shutdown(socket.SHUT_RDWR)
        self.acceptor.join()
        self.listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.closed:
                client.close()
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(4096)
                if not data:
                    return
                head += data
            if not head.startswith(b"CONNECT "):
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            secure = self.tls.wrap_socket(client, server_side=True)
            upstream = socket.create_connection(("127.0.0.1", self.target))
        except (OSError, ssl.SSLError):
            client.close()
            return
        # One thread carries both directions: an SSL socket must not be read and written by two
        # threads at once.
        held = b""
        try:
            while True:
                readable = [secure] if secure.pending() else select.select([secure, upstream], [], [])[0]
                if secure in readable:
                    data = secure.recv(65536)
                    if not data:
                        break
                    upstream.sendall(data)
                    if self.send_rate:
                        time.sleep(len(data) / self.send_rate)
                if upstream in readable:
                    data = upstream.recv(65536)
                    if not data:
                        break
                    if self.hold_reply and held is not None:
                        held += data
                        if b"\r\n\r\n" not in held:
                            continue
                        headers, _, data = held.partition(b"\r\n\r\n")
                        secure.sendall(headers + b"\r\n\r\n")
                        time.sleep(self.hold_reply)
                        held = None
                    if data:
                        secure.sendall(data)
        except OSError:
            pass  # either side went; the other is closed with it
        finally:
            upstream.close()
            secure.close()


# GDK's monitor calls answered with the two halves of the one screen. Nothing here links GDK: the
# real functions are looked up when first called, so any other process may load it unharmed.
TWO_MONITORS_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

typedef struct { int x, y, width, height; } Rect;
static void* display_of_halves;
static void* halves[2];

static void* real_first_monitor(void) {
    void* (*real)(void*, int) = dlsym(RTLD_NEXT, "gdk_display_get_monitor");
    return real(display_of_halves, 0);
}

static int half_of(void* monitor) {
    return monitor == halves[0] ? 0 : monitor == halves[1] ? 1 : -1;
}

static void cut(Rect* area, int half) {
    int const left = half * 1920, right = left + 1920;
    int const x = area->x > left ? area->x : left;
    int const end = area->x + area->width < right ? area->x + area->width : right;
    area->x = x;
    area->width = end > x ? end - x : 0;
}

int gdk_display_get_n_monitors(void* display) {
    (void)display;
    return 2;
}

void* gdk_display_get_monitor(void* display, int n) {
    if (n < 0 || n > 1)
        return NULL;
    if (!halves[n]) {
        unsigned long (*type)(void) = dlsym(RTLD_DEFAULT, "gdk_monitor_get_type");
        void* (*make)(unsigned long, char const*, ...) = dlsym(RTLD_DEFAULT, "g_object_new");
        display_of_halves = display;
        halves[n] = make(type(), "display", display, NULL);
    }
    return halves[n];
}

static void answer(char const* name, void* monitor, Rect* area) {
    void (*real)(void*, Rect*) = dlsym(RTLD_NEXT, name);
    int const half = half_of(monitor);
    real(half < 0 ? monitor : real_first_monitor(), area);
    if (half >= 0)
        cut(area, half);
}

void gdk_monitor_get_geometry(void* monitor, Rect* area) {
    answer("gdk_monitor_get_geometry", monitor, area);
}

void gdk_monitor_get_workarea(void* monitor, Rect* area) {
    answer("gdk_monitor_get_workarea", monitor, area);
}
"""


class Desktop:
    def __init__(self, outlive=False):
        # Tests' peers die with the test; the demo's outlive the command that started them.
        self.outlive = outlive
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
        self.front = None
        self.accessible = False
        self.screen = "1920x1080"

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
        process = subprocess.Popen(argv, env=self.env, preexec_fn=None if self.outlive else _die_with_parent,
                                   **kwargs)
        self.processes.append(process)
        return process

    def stop(self):
        """Stops every process started here and all of their children, newest first."""
        for session in reversed(self.sessions):
            session.close()
        if self.front:
            self.front.close()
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
            if process.stdout:
                process.stdout.close()
        self.processes.clear()
        shutil.rmtree(self.home, ignore_errors=True)

    def use_chromium(self, *flags):
        """Makes headless Chromium the default browser. Each address opens in a Chromium of its own
        with a fresh profile (a second one on a profile in use would refuse to start); the program
        launches it detached, so each records its process id to be stopped with the rest. Once there
        is a front, the browser reaches the compiled base URL through it."""
        if self.front:
            flags = (f"--proxy-server=http://127.0.0.1:{self.front.port}", "--ignore-certificate-errors", *flags)
        script = os.path.join(self.home, "chromium-browser")
        profiles = shlex.quote(os.path.join(self.home, "chromium-XXXXXX"))
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\necho $$ >> {shlex.quote(self.browser_pids)}\n"
                    f"exec {shlex.join(CHROMIUM + list(flags))} --user-data-dir=\"$(mktemp -d {profiles})\" \"$@\"\n")
        os.chmod(script, 0o755)
        with open(os.path.join(self.env["XDG_DATA_HOME"], "applications", "test-browser.desktop"), "w") as f:
            f.write(BROWSER_ENTRY.replace("/usr/bin/curl -s -L -o /dev/null", script))

    def record_opened_addresses(self):
        """Makes the default browser a script that only writes each address it is given, one a
        line, to the file whose path it answers."""
        opened = os.path.join(self.home, "opened-addresses.txt")
        script = os.path.join(self.home, "record-address")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> {shlex.quote(opened)}\n")
        os.chmod(script, 0o755)
        with open(os.path.join(self.env["XDG_DATA_HOME"], "applications", "test-browser.desktop"), "w") as f:
            f.write(BROWSER_ENTRY.replace("/usr/bin/curl -s -L -o /dev/null", script))
        return opened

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
        result = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=scaled(30))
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
        self.spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{self.screen}x24", "-nolisten", "tcp"],
                   pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number.isdigit():
            raise DesktopError("Xvfb reported no display")
        self.env["DISPLAY"] = ":" + number
        if window_manager:
            # The system's menu and key bindings are not wanted; an empty file keeps the defaults.
            config = os.path.join(self.home, "openbox.xml")
            with open(config, "w") as f:
                f.write(OPENBOX_CONFIG)
            # On a busy machine openbox has been seen to end before it took the screen: start it again.
            for attempt in range(3):
                with open(os.path.join(self.home, f"openbox-{attempt}.log"), "w") as log:
                    openbox = self.spawn(["openbox", "--sm-disable", "--config-file", config], stderr=log)

                def managing():
                    if openbox.poll() is not None:
                        return "ended"
                    return "window id" in self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False)

                if wait_for(managing, timeout=60, what="openbox") is True:
                    break
            else:
                raise DesktopError("openbox ended three times before managing the screen")

    def use_two_monitors(self):
        """Before the display starts: one 3840x1080 screen that GDK sees as two 1920x1080 monitors
        side by side (Xvfb cannot make two), through a preloaded library built here. Each monitor's
        work area is the screen's cut to its half."""
        if "DISPLAY" in self.env:
            raise DesktopError("two monitors must be asked for before the display starts")
        source = os.path.join(self.home, "two_monitors.c")
        library = os.path.join(self.home, "two_monitors.so")
        with open(source, "w") as f:
            f.write(TWO_MONITORS_SOURCE)
        subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", library, source, "-ldl"], check=True,
                       capture_output=True)
        self.screen = "3840x1080"
        self.env["LD_PRELOAD"] = library

    def start_tray(self, edge="bottom"):
        """trayer along one edge, reserving a 24-pixel strut (openbox shrinks the work area by it)."""
        self.start_display()
        self.spawn(["trayer", "--edge", edge, "--align", "right", "--widthtype", "request", "--height", "24",
                    "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false"])
        wait_for(self.tray_owner, what="the tray")

    def tray_owner(self):
        """The window owning the system tray selection, 0 while there is none."""
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XGetSelectionOwner.restype = ctypes.c_ulong
        x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = x11.XOpenDisplay(self.env["DISPLAY"].encode())
        if not display:
            return 0
        try:
            return x11.XGetSelectionOwner(display, x11.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0))
        finally:
            x11.XCloseDisplay(display)

    def start_accessibility(self):
        """The accessibility bus, and programs started from now on speak to it, so that a test can
        read what a dialog shows (dialog_contents)."""
        self.start_bus()
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        self.x("gdbus", "wait", "--session", "--timeout", str(round(scaled(10))), "org.a11y.Bus")
        self.env.pop("NO_AT_BRIDGE", None)
        self.accessible = True

    def start_keyring(self, password="e2e-password"):
        self.start_bus()
        process = self.spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                             stdin=subprocess.PIPE)
        process.stdin.write(password.encode())
        process.stdin.close()
        self.x("gdbus", "wait", "--session", "--timeout", str(round(scaled(10))), "org.freedesktop.secrets")
        return process

    def start_notifications(self, parameters=None):
        self.start_bus()
        open(self.notification_log, "w").close()
        argv = ["/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon",
                "-l", self.notification_log]
        if parameters is not None:
            argv += ["-p", json.dumps(parameters)]
        self.spawn(argv)
        self.x("gdbus", "wait", "--session", "--timeout", str(round(scaled(10))), "org.freedesktop.Notifications")

    def start_standin(self, *args):
        """The service stand-in on 127.0.0.1; returns its base URL."""
        process = self.spawn([sys.executable, os.path.join(SOURCE_DIR, "tools", "service_standin.py"),
                              "--port", "0", *args], stdout=subprocess.PIPE, text=True)
        port = process.stdout.readline().strip()
        if not port.isdigit():
            raise DesktopError("the stand-in printed no port")
        self.standin_url = f"http://127.0.0.1:{port}"
        return self.standin_url

    def start_front(self, base_url, target_url=None):
        """Serves the https base_url (the program's compiled one) from target_url (default: the
        stand-in) through a ServiceFront, which the program and the browsers reach as their proxy."""
        host = urllib.parse.urlsplit(base_url).hostname
        target = urllib.parse.urlsplit(target_url or self.standin_url).port
        self.front = ServiceFront(self.home, host, target)
        self.env.update({"https_proxy": f"http://127.0.0.1:{self.front.port}", "no_proxy": "127.0.0.1,localhost",
                         "SSL_CERT_FILE": self.front.cert})
        return self.front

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
            with urllib.request.urlopen(request, timeout=scaled(60)) as reply:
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

    def window_id(self, name=WINDOW_TITLE, timeout=30):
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

    def tray_icon_id(self, name=WINDOW_TITLE, timeout=30):
        """The X window of the tray icon titled name (an XEmbed plug), once a tray has taken it in."""
        def embedded():
            for wid in self.window_ids(name):
                props = self.x("xprop", "-id", str(wid), "_XEMBED_INFO", check=False)
                parent = [line for line in self.x("xwininfo", "-tree", "-id", str(wid), check=False).splitlines()
                          if "Parent window id:" in line]
                if "_XEMBED_INFO(" in props and parent and "(the root window)" not in parent[0] \
                        and self.is_viewable(wid):
                    return wid
            return None
        return wait_for(embedded, timeout=timeout, what=f"the tray icon {name!r}")

    def rect(self, wid):
        """A window's place and size on the screen: (x, y, width, height)."""
        values = dict(line.split("=", 1) for line in
                      self.x("xdotool", "getwindowgeometry", "--shell", str(wid)).split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def wait_rect_settled(self, wid):
        """The window's rect once two reads agree (a tray lays its icons out in steps)."""
        previous = [None]

        def settled():
            now = self.rect(wid)
            same = now == previous[0] and now[2] > 1
            previous[0] = now
            return same and now
        return wait_for(settled, what="the window's geometry to settle")

    def click(self, wid, button):
        """Moves the pointer to the middle of the window and clicks there."""
        x, y, width, height = self.rect(wid)
        self.x("xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", str(button))

    def close_request(self, wid):
        """WM_DELETE_WINDOW through the window manager (needs openbox)."""
        self.x("wmctrl", "-i", "-c", str(wid))

    def notifications(self):
        """The Notify calls the notification daemon has received so far, one log line each."""
        try:
            with open(self.notification_log, encoding="utf-8") as f:
                return [line for line in f if "Notify" in line]
        except FileNotFoundError:
            return []

    def map_state(self, wid):
        """IsViewable, IsUnMapped or IsUnviewable; None once the X window is gone (the window
        manager may destroy a window it was asked to close)."""
        result = subprocess.run(["xwininfo", "-id", str(wid)], env=self.env, capture_output=True, text=True,
                                timeout=scaled(30))
        if result.returncode != 0:
            # xwininfo asks several questions; the window may go between any two of them.
            if any(gone in result.stderr.replace(" ", "") for gone in ("BadWindow", "BadDrawable")):
                return None
            raise DesktopError(f"xwininfo failed: {result.stderr.strip()}")
        for line in result.stdout.splitlines():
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

    def dialog_id(self, title, timeout=15):
        """The shown dialog titled title: a window of that name kept above another (a transient)."""
        def shown():
            for wid in self.window_ids(title, visible_only=True):
                if "WM_TRANSIENT_FOR(WINDOW)" in self.x("xprop", "-id", str(wid), "WM_TRANSIENT_FOR", check=False):
                    return wid
            return None
        return wait_for(shown, timeout=timeout, what=f"the dialog {title!r}")

    def window_geometry(self, wid):
        """x, y, width, height of a window on the screen (xdotool)."""
        shell = dict(line.split("=", 1) for line in self.x("xdotool", "getwindowgeometry", "--shell", str(wid)).split())
        return int(shell["X"]), int(shell["Y"]), int(shell["WIDTH"]), int(shell["HEIGHT"])

    def dialog_contents(self, title):
        """The editable texts and named buttons that the shown dialog titled title holds, read over
        the accessibility bus (start_accessibility); None while there is no such dialog."""
        if not self.accessible:
            raise DesktopError("start_accessibility() first: the dialog is read over the accessibility bus")
        for wid in self.window_ids(title, visible_only=True):
            try:
                rect = self.rect(wid)
            except DesktopError:
                continue  # gone meanwhile
            output = self.x("/usr/bin/python3", os.path.join(os.path.dirname(__file__), "accessibility.py"),
                            *map(str, rect))
            shown = json.loads(output)
            if shown is not None:
                return shown
        return None

    def focus_dialog(self, title, ready, timeout=15):
        """Waits for the dialog titled title, gives it the focus and waits until ready(what it
        shows) holds, so that what is typed next reaches it; returns its X window id."""
        wid = self.dialog_id(title, timeout)

        def focused():
            self.x("xdotool", "windowactivate", "--sync", str(wid), check=False)
            self.x("xdotool", "windowfocus", "--sync", str(wid), check=False)
            if self.x("xdotool", "getwindowfocus", check=False).strip() != str(wid):
                return False
            shown = self.dialog_contents(title)
            return shown is not None and ready(shown)
        try:
            wait_for(focused, timeout=timeout, what=f"the dialog {title!r} to have the focus")
        except DesktopError as error:
            raise DesktopError(f"{error}; it shows {self.dialog_contents(title)}") from None
        return wid

    def wait_dialog_closed(self, title, wid, timeout=15):
        def closed():
            return wid not in self.window_ids(title, visible_only=True)
        try:
            wait_for(closed, timeout=timeout, what=f"the dialog {title!r} to close")
        except DesktopError as error:
            raise DesktopError(f"{error}; it shows {self.dialog_contents(title)}") from None

    def answer_dialog(self, title, *keys, timeout=15):
        """Presses keys (xdotool key names such as "alt+y") in the dialog titled title once it has
        the focus, and waits for it to close."""
        # A button has the keyboard focus once the dialog can take keys.
        wid = self.focus_dialog(title, lambda shown: any(button["focused"] for button in shown["buttons"]), timeout)
        self.x("xdotool", "key", *keys)
        self.wait_dialog_closed(title, wid, timeout)

    def choose_folder(self, title, path, timeout=15):
        """Chooses path in the folder dialog titled title as a user does: opens its location entry,
        types the path, and presses Return once the entry holds it and "Select" can be pressed."""
        wid = self.focus_dialog(title, lambda shown: any(button["name"] == "Select" for button in shown["buttons"]),
                                timeout)
        wanted = (path.rstrip("/"), path.rstrip("/") + "/")

        def entry():
            shown = self.dialog_contents(title)
            return next((item for item in shown["texts"] if item["focused"]), None) if shown else None
        # The entry is made when it is asked for; keys typed before it has the focus are lost.
        self.x("xdotool", "key", "ctrl+l")
        wait_for(entry, timeout=timeout, what=f"the location entry of {title!r}")
        self.x("xdotool", "key", "ctrl+a", "BackSpace")
        wait_for(lambda: entry() == {"text": "", "focused": True}, timeout=timeout,
                 what=f"the location entry of {title!r} to be empty")
        self.x("xdotool", "type", path)
        try:
            wait_for(lambda: (shown := entry()) and shown["text"] in wanted, timeout=timeout, what=f"the location entry to hold {path!r}")
        except DesktopError as error:
            raise DesktopError(f"{error}; it holds {entry()!r}") from None
        def can_select():
            shown = self.dialog_contents(title)
            return shown and any(item["name"] == "Select" and item["sensitive"] for item in shown["buttons"])
        try:
            wait_for(can_select, timeout=timeout, what=f"the dialog {title!r} to let Select be pressed")
        except DesktopError as error:
            raise DesktopError(f"{error}; it shows {self.dialog_contents(title)}") from None
        self.x("xdotool", "key", "Return")
        self.wait_dialog_closed(title, wid, timeout)

    def screenshot_window(self, wid, path):
        """One window as a PNG (ImageMagick's import)."""
        self.x("import", "-window", str(wid), path)
        return path

    def is_drawn(self, wid):
        """Whether the window shows anything but one flat colour."""
        path = os.path.join(self.home, "drawn.png")
        self.screenshot_window(wid, path)
        return float(self.x("identify", "-format", "%[fx:standard_deviation]", path)) > 0

    def screenshot_root(self, path):
        """The whole screen as a PNG (ImageMagick's import)."""
        self.x("import", "-window", "root", path)
        return path
