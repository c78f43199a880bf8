"""Every host operation of the bridge once, from the page of the real program, with its real peers.

The program is the build's test-settings copy (quarvane-uploader-e2e): its updates come from
a host name that only the stand-in answers (as the HTTP proxy), signed by the build's test key. It runs from a temporary folder, so an installed update never touches the build.
"""

import json
import os
import shutil
import stat
import subprocess
import unittest

from desktop import BUILD_DIR, Desktop, DesktopError

TEST_PROGRAM = os.environ.get("QUARVANE_E2E_PROGRAM", os.path.join(BUILD_DIR, "quarvane-uploader-e2e"))
RELEASE_KEY = os.environ.get("QUARVANE_E2E_UPDATE_KEY", os.path.join(BUILD_DIR, "tests", "e2e-update-key.key"))
# A release that writes how it was started to the file QUARVANE_PROBE_RAN names.
RELEASE_PROBE = os.environ.get("QUARVANE_RELEASE_PROBE", os.path.join(BUILD_DIR, "release_probe"))
IDENTIFIER = "com.quarvane.uploader"
HINT_TITLE = "Quarvane Uploader"


def install_program(folder):
    """A copy of the test program named as the real one, in folder; answers its path."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "quarvane-uploader")
    shutil.copyfile(TEST_PROGRAM, path)
    os.chmod(path, 0o755)
    return path


def start_pending(app, name, args):
    """Starts a bridge call that waits for someone (a dialog); `answer_of` reads its answer later."""
    app.execute("window.__pending = null;"
                "window.Quarvane.invoke(arguments[0], arguments[1]).then("
                "  (value) => { window.__pending = {ok: true, value: value === undefined ? null : value}; },"
                "  (error) => { window.__pending = {ok: false, error: String(error)}; });", name, args)


def answer_of(app, desktop):
    return desktop.wait_for(lambda: app.execute("return window.__pending;"), what="the call's answer")


class HostOperations(unittest.TestCase):
    """The operations that leave the program running, in one session."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        try:
            cls.desktop.start_display()
            cls.desktop.start_accessibility()
            cls.desktop.start_keyring()
            cls.desktop.start_notifications()
            cls.program = install_program(os.path.join(cls.desktop.home, "bin"))
            cls.app = cls.desktop.start_app(program=cls.program)
            cls.wid = cls.desktop.window_id()
            cls.desktop.wait_for(lambda: cls.desktop.is_viewable(cls.wid), what="the window to be shown")
        except BaseException:
            cls.desktop.stop()
            raise
        cls.config = os.path.join(cls.desktop.env["XDG_DATA_HOME"], IDENTIFIER, "config.json")

    @classmethod
    def tearDownClass(cls):
        cls.desktop.stop()

    def ok(self, name, args=None):
        answer = self.app.invoke(name, args)
        self.assertTrue(answer["ok"], (name, answer))
        return answer["value"]

    def read_config(self):
        with open(self.config, encoding="utf-8") as f:
            return json.load(f)

    def test_store_round_trip_lands_in_config_json(self):
        rid = self.ok("plugin:store|load", {"path": "config.json", "options": {"defaults": {}, "autoSave": True}})
        self.assertIsInstance(rid, int)
        self.assertIsNone(self.ok("plugin:store|set", {"rid": rid, "key": "e2e.first", "value": 1}))
        self.ok("plugin:store|set", {"rid": rid, "key": "e2e.second", "value": {"nested": [1, "two"]}})
        self.assertIsNone(self.ok("plugin:store|save", {"rid": rid}))
        saved = self.read_config()
        self.assertEqual(list(saved)[-2:], ["e2e.first", "e2e.second"])
        self.assertEqual(saved["e2e.second"], {"nested": [1, "two"]})

        self.assertEqual(self.ok("plugin:store|get", {"rid": rid, "key": "e2e.first"}), 1)
        self.assertIsNone(self.ok("plugin:store|get", {"rid": rid, "key": "e2e.absent"}))
        self.assertTrue(self.ok("plugin:store|has", {"rid": rid, "key": "e2e.second"}))
        self.assertEqual(self.ok("plugin:store|keys", {"rid": rid}), list(saved))
        self.assertEqual(self.ok("plugin:store|values", {"rid": rid}), list(saved.values()))
        self.assertEqual(self.ok("plugin:store|entries", {"rid": rid}), [[k, v] for k, v in saved.items()])
        self.assertEqual(self.ok("plugin:store|length", {"rid": rid}), len(saved))

        self.assertTrue(self.ok("plugin:store|delete", {"rid": rid, "key": "e2e.first"}))
        self.assertFalse(self.ok("plugin:store|delete", {"rid": rid, "key": "e2e.first"}))
        self.ok("plugin:store|save", {"rid": rid})
        self.assertNotIn("e2e.first", self.read_config())
        self.assertIsNone(self.ok("plugin:store|reload", {"rid": rid}))
        self.assertEqual(self.ok("plugin:store|get", {"rid": rid, "key": "e2e.second"}), {"nested": [1, "two"]})
        self.assertIsNone(self.ok("plugin:store|clear", {"rid": rid}))
        self.assertEqual(self.ok("plugin:store|length", {"rid": rid}), 0)
        self.ok("plugin:store|save", {"rid": rid})
        self.assertEqual(self.read_config(), {})
        self.assertIsNone(self.ok("plugin:store|reset", {"rid": rid}))

    def test_the_token_lives_in_the_keyring_only(self):
        token = "e2e-token-5c1f0a"
        self.assertIsNone(self.ok("host:credential|set", {"token": token}))
        self.assertEqual(self.ok("host:credential|get"), token)
        for folder, _, files in os.walk(self.desktop.home):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        self.assertNotIn(token.encode(), f.read(), path)
        self.assertIsNone(self.ok("host:credential|delete"))
        self.assertIsNone(self.ok("host:credential|get"))
        self.assertIsNone(self.ok("host:credential|delete"))

    def test_notifications_reach_the_daemon(self):
        self.assertIs(self.ok("plugin:notification|is_permission_granted"), True)
        self.assertEqual(self.ok("plugin:notification|request_permission"), "granted")
        body = "Raid log uploaded \u2014 12 pulls"
        self.assertIsNone(self.ok("plugin:notification|notify", {"title": HINT_TITLE, "body": body}))
        sent = self.desktop.wait_for(lambda: [line for line in self.desktop.notifications() if body in line],
                                     what="the notification")
        self.assertIn(HINT_TITLE, sent[0])

    def test_dialogs_answered_from_the_keyboard(self):
        logs = os.path.join(self.desktop.home, "World of Warcraft", "Logs")
        chosen = os.path.join(self.desktop.home, "Other Logs")
        os.makedirs(logs)
        os.makedirs(chosen)
        start_pending(self.app, "plugin:dialog|open",
                      {"title": "Choose the Logs folder", "directory": True, "defaultPath": logs})
        self.desktop.choose_folder("Choose the Logs folder", chosen)
        self.assertEqual(answer_of(self.app, self.desktop), {"ok": True, "value": chosen})

        rows = [
            ("YesNo", ["Tab", "Return"], True),
            ("YesNo", ["Return"], False),
            ({"ok": "Upload", "cancel": "Not now"}, ["Tab", "Return"], True),
            ({"ok": "Upload", "cancel": "Not now"}, ["Escape"], False),
        ]
        for buttons, keys, want in rows:
            with self.subTest(buttons=buttons, keys=keys):
                start_pending(self.app, "plugin:dialog|message",
                              {"message": "Upload the finished raid log?", "title": "Upload the log", "kind": "warning",
                               "buttons": buttons})
                self.desktop.answer_dialog("Upload the log", *keys)
                self.assertEqual(answer_of(self.app, self.desktop), {"ok": True, "value": want})

    def test_window_and_event_operations(self):
        self.assertIsNone(self.ok("plugin:window|hide", {"label": "main"}))
        self.desktop.wait_for(lambda: not self.desktop.is_viewable(self.wid), what="the window hidden")
        self.assertIsNone(self.ok("plugin:window|show", {"label": "main"}))
        self.desktop.wait_for(lambda: self.desktop.is_viewable(self.wid), what="the window shown")
        self.assertIsNone(self.ok("plugin:window|set_focus", {"label": "main"}))
        handler = self.ok("plugin:event|listen", {"event": "window-focus", "handler": 4242})
        self.assertIsInstance(handler, int)
        self.assertIsNone(self.ok("plugin:event|unlisten", {"event": "window-focus", "eventId": handler}))
        self.assertEqual(self.app.execute_async(
            "const done = arguments[0];"
            "window.Quarvane.listen('upload-progress', () => {}).then((unlisten) => unlisten()).then("
            "  () => done('unlistened'), (error) => done(String(error)));"), "unlistened")

    def test_version_and_commands_outside_the_allowed_list(self):
        self.assertEqual(self.ok("plugin:app|version"), "0.5.2")
        for name, args in [("plugin:window|close", {"label": "main"}), ("plugin:shell|open", {"path": "/bin/sh"}),
                           ("plugin:fs|read_file", {"path": "/etc/passwd"})]:
            with self.subTest(name=name):
                self.assertEqual(self.app.invoke(name, args), {"ok": False, "error": f"Host command {name} is not allowed"})
        self.assertTrue(self.desktop.is_viewable(self.wid))


def offer_release(desktop, source, version, signed_as):
    """The stand-in offers a copy of source as version, signed with the trusted comment of signed_as;
    the program reaches it as its release source. Answers the package's path."""
    release = os.path.join(desktop.home, "release")
    os.makedirs(release, exist_ok=True)
    package = os.path.join(release, "quarvane-uploader")
    shutil.copyfile(source, package)
    subprocess.run(["minisign", "-S", "-s", RELEASE_KEY, "-m", package, "-t", "quarvane-uploader " + signed_as],
                   check=True, capture_output=True)
    standin = desktop.start_standin("--release-version", version, "--release-package", package)
    # The compiled-in endpoint's host exists nowhere: the stand-in answers it as the proxy.
    desktop.env.update({"http_proxy": standin, "no_proxy": "127.0.0.1,localhost"})
    desktop.env.pop("NO_PROXY", None)
    desktop.env.pop("HTTP_PROXY", None)
    return package


class Updates(unittest.TestCase):
    def test_check_install_and_restart_run_the_new_program(self):
        with Desktop() as desktop:
            desktop.start_display()
            ran = os.path.join(desktop.home, "ran")
            desktop.env["QUARVANE_PROBE_RAN"] = ran
            package = offer_release(desktop, RELEASE_PROBE, "0.6.0", "0.6.0")
            program = install_program(os.path.join(desktop.home, "bin"))
            app = desktop.start_app(program=program)

            found = app.invoke("plugin:updater|check")
            self.assertTrue(found["ok"], found)
            release_found = found["value"]
            self.assertEqual({key: release_found[key] for key in ("version", "currentVersion", "notes", "date")},
                             {"version": "0.6.0", "currentVersion": "0.5.2", "notes": "Stand-in release 0.6.0",
                              "date": "2024-05-01T12:00:00Z"})
            installed = app.invoke("plugin:updater|download_and_install", {"rid": release_found["rid"]})
            self.assertEqual(installed, {"ok": True, "value": None})
            with open(package, "rb") as new, open(program, "rb") as replaced:
                self.assertEqual(replaced.read(), new.read())
            self.assertEqual(stat.S_IMODE(os.stat(program).st_mode), 0o755)
            with open(TEST_PROGRAM, "rb") as built:
                self.assertEqual(built.read(4), b"\x7fELF")

            try:
                app.invoke("plugin:process|restart", timeout=30)
            except DesktopError:
                pass  # The program may be gone before the driver hears the answer.
            desktop.wait_for(lambda: os.path.exists(ran) and open(ran).read().endswith("\n"),
                             what="the new program to run")
            with open(ran) as f:
                self.assertEqual(f.read(), f"{program}\n--automation\n")

    def test_the_update_button_refuses_an_older_build_offered_as_newer(self):
        with Desktop() as desktop:
            desktop.start_display()
            # A real build of the program, signed for 0.4.0 by the release key, in a manifest that
            # calls it 0.7.0.
            offer_release(desktop, TEST_PROGRAM, "0.7.0", "0.4.0")
            program = install_program(os.path.join(desktop.home, "bin"))
            app = desktop.start_app(program=program)
            app.click_css("#checkupd")
            app.wait_for_text(".utitle", "Version 0.7.0 is available", timeout=60)
            app.click_until_taken("#doupdate")
            failure = "Update failed: the package is signed as version 0.4.0, not 0.7.0"
            app.wait_for_text(".umeta", failure, timeout=60)
            self.assertEqual(app.read(".umeta"), failure)
            self.assertEqual(app.read("#doupdate"), "Retry")
            self.assertIn(failure, app.read(".actlast"))
            with open(TEST_PROGRAM, "rb") as built, open(program, "rb") as kept:
                self.assertEqual(kept.read(), built.read())
            app.screenshot(os.path.join(BUILD_DIR, "e2e-update-refused.png"))


class ExitCode(unittest.TestCase):
    def test_exit_ends_the_program_with_the_code(self):
        with Desktop() as desktop:
            desktop.start_display()
            program = install_program(os.path.join(desktop.home, "bin"))
            status = os.path.join(desktop.home, "status")
            # The driver keeps its browser's exit status to itself; this wrapper writes it down.
            wrapper = os.path.join(desktop.home, "bin", "run-and-record")
            with open(wrapper, "w") as f:
                f.write(f"#!/bin/sh\n'{program}' \"$@\"\necho $? > '{status}.part' && mv '{status}.part' '{status}'\n")
            os.chmod(wrapper, 0o755)
            app = desktop.start_app(program=wrapper)
            self.assertEqual(app.invoke("plugin:app|version"), {"ok": True, "value": "0.5.2"})
            try:
                app.invoke("plugin:process|exit", {"code": 7}, timeout=30)
            except DesktopError:
                pass  # The program may be gone before the driver hears the answer.
            desktop.wait_for(lambda: os.path.exists(status), what="the program to end")
            with open(status) as f:
                self.assertEqual(f.read().strip(), "7")


if __name__ == "__main__":
    unittest.main()
