"""Peers for desktop tests: a virtual display, a window manager, a tray, a private session bus
and a notification daemon, each started on its own free display or socket and stopped by its
process id however the test ends."""

import ctypes
import ctypes.util
import os
import shutil
import signal
import subprocess
import tempfile
import time

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A test runner that is killed outright must not leave its peers behind.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_for(condition, timeout=10.0, what="condition"):
    """Polls until condition() answers something true and returns it."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.02)


_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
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


class Peers:
    """Use as a context manager; every process started through it is stopped on exit."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="quarvane-e2e-")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.root, "home"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
            "GDK_BACKEND": "x11",
        }
        # A sanitized build reads its settings from these.
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[name], exist_ok=True)
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)
        self._processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop_all()
        return False

    def path(self, name):
        return os.path.join(self.root, name)

    def start(self, argv, env=None, stdout=None, stderr=None, pass_fds=()):
        process = subprocess.Popen(argv, env=env or self.env, stdin=subprocess.DEVNULL,
                                   stdout=stdout or subprocess.DEVNULL, stderr=stderr or subprocess.DEVNULL,
                                   pass_fds=pass_fds, preexec_fn=_die_with_parent)
        self._processes.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process in self._processes:
            self._processes.remove(process)

    def stop_all(self):
        for process in reversed(list(self._processes)):
            self.stop(process)
        shutil.rmtree(self.root, ignore_errors=True)

    def start_bus(self):
        config = self.path("bus.conf")
        with open(config, "w") as out:
            out.write(_BUS_CONFIG)
        address_file = self.path("bus.address")
        with open(address_file, "w") as out:
            self.start(["dbus-daemon", "--nofork", f"--config-file={config}", f"--print-address={out.fileno()}"],
                       pass_fds=(out.fileno(),))
        address = wait_for(lambda: _read(address_file).strip(), what="the session bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        return address

    def start_display(self, width=1920, height=1080):
        display_file = self.path("display")
        with open(display_file, "w") as out:
            self.start(["Xvfb", "-displayfd", str(out.fileno()), "-screen", "0", f"{width}x{height}x24",
                        "-nolisten", "tcp"], pass_fds=(out.fileno(),))
        number = wait_for(lambda: _read(display_file).strip(), what="Xvfb")
        self.env["DISPLAY"] = f":{number}"
        return self.env["DISPLAY"]

    def start_window_manager(self):
        self.start(["openbox", "--sm-disable", "--config-file", self._openbox_config()])
        wait_for(lambda: "window id" in self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]),
                 what="openbox")

    def _openbox_config(self):
        # The system's openbox menu and key bindings are not needed; an empty file keeps defaults.
        path = self.path("openbox.xml")
        with open(path, "w") as out:
            out.write('<?xml version="1.0"?><openbox_config xmlns="http://openbox.org/3.4/rc"/>\n')
        return path

    def start_tray(self, edge="bottom"):
        self.start(["trayer", "--edge", edge, "--align", "right", "--widthtype", "request", "--height", "24",
                    "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false"])
        wait_for(lambda: self.tray_owner(), what="the tray")

    def tray_owner(self):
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

    def start_notification_daemon(self):
        log = self.path("notifications.log")
        open(log, "w").close()
        self.start(["/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon", "-l", log])
        self.run(["gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.Notifications"])
        return log

    def run(self, argv, check=True):
        """Runs a short command against the peers and returns its standard output."""
        result = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=30)
        if check and result.returncode != 0:
            raise RuntimeError(f"{argv} failed with {result.returncode}: {result.stderr}")
        return result.stdout


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""
