#!/usr/bin/python3
"""The demo of `make run` and `make stop`: the program against the service stand-in on 127.0.0.1.

    demo.py key KEY_DIR                          make the demo's release key once; print its public half
                                                 (base64 of the minisign public key file)
    demo.py start PROGRAM RELEASE PORT STATE_DIR run the demo; RELEASE is a newer build, offered as an update
    demo.py stop STATE_DIR                       stop every process the demo started

The key pair is the demo's own, made on this machine and kept in the build folder: it signs only
the demo's release. With a display the program runs in the foreground on it. Without one the demo
starts a private desktop (Xvfb, openbox, trayer, a session bus with gnome-keyring and a
notification daemon), saves a screenshot of the window and leaves everything running until
`demo.py stop`.
"""

import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
from datetime import datetime

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
from desktop import Desktop, DesktopError, children_of, wait_for  # noqa: E402

SAMPLES_DIR = os.path.normpath(os.path.join(SOURCE_DIR, "..", "shared", "samples"))
SCREENSHOT = os.path.join(SOURCE_DIR, "build", "demo-window.png")
TOKEN = "standin-token"


def make_key(key_dir):
    public, secret = os.path.join(key_dir, "demo.pub"), os.path.join(key_dir, "demo.key")
    if not (os.path.exists(public) and os.path.exists(secret)):
        os.makedirs(key_dir, exist_ok=True)
        subprocess.run(["minisign", "-G", "-f", "-W", "-p", public, "-s", secret], check=True,
                       stdout=subprocess.DEVNULL)
        os.chmod(secret, 0o600)
    with open(public, "rb") as f:
        print(base64.b64encode(f.read()).decode())


def program_version(program):
    """The version a build answers, read from its CMake cache beside it."""
    with open(os.path.join(os.path.dirname(program), "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("QUARVANE_VERSION:"):
                return line.split("=", 1)[1].strip()
    raise SystemExit(f"{program} has no QUARVANE_VERSION in its CMake cache")


def prepare(program, release, state_dir):
    """The Logs folder, a copy of the program in a folder of its own, and the signed release."""
    logs = os.path.join(state_dir, "Logs")
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(logs)
    samples = sorted(name for name in os.listdir(SAMPLES_DIR) if name.startswith("WoWCombatLog-"))
    if not samples:
        raise SystemExit(f"no combat logs in {SAMPLES_DIR}")
    for name in samples:
        shutil.copyfile(os.path.join(SAMPLES_DIR, name), os.path.join(logs, name))
    # Tonight's raid, the newest log of the folder.
    raid = os.path.join(logs, datetime.now().strftime("WoWCombatLog-%m%d%y_%H%M%S.txt"))
    generator = os.path.join(os.path.dirname(program), "generate_log")
    subprocess.run([generator, raid, "20000000", "--crlf"], check=True, stdout=subprocess.DEVNULL)

    # The updater replaces the program it runs from: a fresh copy each run keeps the build as built.
    app = os.path.join(state_dir, "app", os.path.basename(program))
    os.makedirs(os.path.dirname(app), exist_ok=True)
    shutil.copy2(program, app)

    version = program_version(release)
    package = os.path.join(state_dir, "release", f"quarvane-uploader-{version}")
    os.makedirs(os.path.dirname(package), exist_ok=True)
    shutil.copy2(release, package)
    key = os.path.join(os.path.dirname(program), "demo-key", "demo.key")
    subprocess.run(["minisign", "-S", "-s", key, "-m", package, "-t", f"quarvane-uploader {version}"],
                   check=True, stdout=subprocess.DEVNULL)
    return logs, app, version, package


def start_time(pid):
    """The process's start time in clock ticks: tells a recorded process from a later one of its id."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def save_state(state_dir, pids, home=None):
    state = {"processes": [[pid, start_time(pid)] for pid in pids], "home": home}
    with open(os.path.join(state_dir, "state.json"), "w") as f:
        json.dump(state, f)


def stop(state_dir, quiet=False):
    path = os.path.join(state_dir, "state.json")
    try:
        with open(path) as f:
            state = json.load(f)
    except FileNotFoundError:
        if not quiet:
            print("No demo is running.")
        return
    stopped = 0
    for pid, started in reversed(state["processes"]):
        if started is None or start_time(pid) != started:
            continue
        for child in reversed(children_of(pid)):
            try:
                os.kill(child, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            continue
        try:
            wait_for(lambda: start_time(pid) != started or zombie(pid), timeout=5, what=f"process {pid}")
        except DesktopError:
            os.kill(pid, signal.SIGKILL)
        stopped += 1
    if state.get("home"):
        shutil.rmtree(state["home"], ignore_errors=True)
    try:
        os.remove(path)
    except FileNotFoundError:
        pass  # a demo in the foreground cleans up after itself once its program ends
    if not quiet:
        print(f"Stopped the demo ({stopped} processes).")


def zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def start_standin(spawn, port, version, package, state_dir):
    log = open(os.path.join(state_dir, "standin.log"), "w")
    process = spawn([sys.executable, os.path.join(SOURCE_DIR, "tools", "service_standin.py"), "--port", str(port),
                     "--token", TOKEN, "--release-version", version, "--release-package", package],
                    stdout=log, stderr=log)
    url = f"http://127.0.0.1:{port}"

    def ready():
        if process.poll() is not None:
            raise SystemExit(f"the stand-in did not start on port {port} (is a demo still running? "
                             f"`make stop`); see {log.name}")
        try:
            with urllib.request.urlopen(url + "/download/latest.json", timeout=2):
                return True
        except OSError:
            return False

    wait_for(ready, what="the stand-in")
    return url


def describe(url, logs, version, data_dir):
    print(f"The service stand-in plays the service on {url} (sign-in token {TOKEN}).")
    print(f"The demo's Logs folder: {logs}")
    print("Its newest log, tonight's raid, has boss pulls to inspect and upload; the older real samples have none.")
    print(f"The demo's settings: {os.path.join(data_dir, 'com.quarvane.uploader', 'config.json')}")
    print(f"The stand-in offers the update {version}, signed with the demo's own key.")


def start_on_display(app, port, version, package, logs, state_dir):
    """The program on the user's own display, in the foreground; its settings stay in the demo folder."""
    env = dict(os.environ, GDK_BACKEND="x11", XDG_DATA_HOME=os.path.join(state_dir, "data"))
    # The user's own applications (the default browser among them) stay where GIO finds them.
    user_data = os.environ.get("XDG_DATA_HOME", os.path.join(os.path.expanduser("~"), ".local", "share"))
    env["XDG_DATA_DIRS"] = ":".join([user_data, os.environ.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share")])
    processes = []

    def spawn(argv, **kwargs):
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, **kwargs)
        processes.append(process)
        return process

    try:
        url = start_standin(spawn, port, version, package, state_dir)
        describe(url, logs, version, env["XDG_DATA_HOME"])
        print("Sign in (your browser opens the stand-in's sign-in page), choose the Logs folder above, "
              "inspect and upload a log, upload it again for the duplicate question, and install the update.")
        print("Quit from the tray menu, press Ctrl-C here, or run `make stop`.")
        program = spawn([app])
        save_state(state_dir, [p.pid for p in processes])
        program.wait()
    except KeyboardInterrupt:
        pass
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.terminate()
                process.wait()
        try:
            os.remove(os.path.join(state_dir, "state.json"))
        except FileNotFoundError:
            pass


def start_headless(app, port, version, package, logs, state_dir):
    print("No display (DISPLAY is not set): starting the demo on a private Xvfb display with openbox, "
          "a tray, gnome-keyring and a notification daemon.")
    # The demo outlives this command and the terminal: a session of its own, stopped by `make stop`.
    try:
        os.setsid()
    except PermissionError:
        pass  # already a process group's leader; the processes still run on
    desktop = Desktop(outlive=True)
    try:
        desktop.start_tray()
        desktop.start_keyring()
        desktop.start_notifications()
        url = start_standin(desktop.spawn, port, version, package, state_dir)
        desktop.run_program(program=app)
        wid = desktop.window_id(timeout=30)
        desktop.wait_for(lambda: desktop.is_viewable(wid), timeout=30, what="the window to be shown")
        # The page draws after the window maps: wait for a drawn page that two grabs agree on.
        os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
        grabs = []

        def drawn():
            time.sleep(0.2)
            desktop.screenshot_window(wid, SCREENSHOT)
            signature, colours = desktop.x("identify", "-format", "%# %k", SCREENSHOT).split()
            grabs.append(signature)
            return int(colours) > 16 and grabs[-2:] == [signature, signature]

        desktop.wait_for(drawn, timeout=30, what="the page to be drawn")
        save_state(state_dir, [p.pid for p in desktop.processes], home=desktop.home)
    except BaseException:
        desktop.stop()
        raise
    describe(url, logs, version, desktop.env["XDG_DATA_HOME"])
    print(f"The demo runs on the private display {desktop.env['DISPLAY']} "
          f"(bus {desktop.env['DBUS_SESSION_BUS_ADDRESS']}).")
    print(f"A screenshot of the window: {SCREENSHOT}")
    print("Everything it started keeps running; stop it all with `make stop`.")


def main(argv):
    if len(argv) == 3 and argv[1] == "key":
        make_key(argv[2])
    elif len(argv) == 6 and argv[1] == "start":
        program, release, port, state_dir = os.path.abspath(argv[2]), os.path.abspath(argv[3]), int(argv[4]), \
            os.path.abspath(argv[5])
        os.makedirs(state_dir, exist_ok=True)
        stop(state_dir, quiet=True)
        logs, app, version, package = prepare(program, release, state_dir)
        if os.environ.get("DISPLAY"):
            start_on_display(app, port, version, package, logs, state_dir)
        else:
            start_headless(app, port, version, package, logs, state_dir)
    elif len(argv) == 3 and argv[1] == "stop":
        stop(os.path.abspath(argv[2]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
