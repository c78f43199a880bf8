"""The page's bridge in the real program, driven through WebDriver.

The scripts call window.Quarvane directly, so they hold for any page the program embeds.
"""

import os
import subprocess
import tempfile
import unittest

from desktop import BUILD_DIR, Desktop, LoopbackHttp, QuietHandler

GENERATE_LOG = os.path.join(BUILD_DIR, "generate_log")
TOKEN = "standin-token"
UPLOAD_PIECE = 262_144


class RecordingServer(LoopbackHttp):
    """A loopback HTTP server that records every path asked of it."""

    def __init__(self):
        paths = self.paths = []

        class Handler(QuietHandler):
            def do_GET(self):
                paths.append(self.path)
                self.send_body(200, "text/html", b"<!doctype html><p>elsewhere</p>")

        super().__init__(Handler)


class Bridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        try:
            cls.base_url = cls.desktop.start_standin("--token", TOKEN)
            cls.app = cls.desktop.start_app()
            cls.wid = cls.desktop.window_id()
            cls.desktop.wait_for(lambda: cls.desktop.is_viewable(cls.wid), what="the window to be shown")
        except BaseException:
            cls.desktop.stop()
            raise
        cls.logs = tempfile.mkdtemp(prefix="quarvane-logs-")
        cls.log_path = os.path.join(cls.logs, "WoWCombatLog-100224_133400.txt")
        subprocess.run([GENERATE_LOG, cls.log_path, "3000000"], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.stop()
        for name in os.listdir(cls.logs):
            os.remove(os.path.join(cls.logs, name))
        os.rmdir(cls.logs)

    def invoke(self, name, args=None):
        return self.app.invoke(name, args)

    def assert_ok(self, answer):
        self.assertTrue(answer["ok"], answer)
        return answer["value"]

    def test_local_commands_answer_through_the_bridge(self):
        self.assertEqual(self.assert_ok(self.invoke("default_base_url")), "https://reports.quarvane-gg.example")
        logs = self.assert_ok(self.invoke("list_logs", {"dir": self.logs}))
        self.assertEqual([log["path"] for log in logs], [self.log_path])
        self.assertEqual(self.assert_ok(self.invoke("find_latest_log", {"dir": self.logs}))["path"], self.log_path)
        self.assertIsNone(self.assert_ok(self.invoke("find_latest_log", {"dir": os.path.join(self.logs, "none")})))
        self.assertTrue(self.invoke("guess_log_dir")["ok"])
        self.assertIsNone(self.assert_ok(self.invoke("open_url", {"url": self.base_url + "/report/abc"})))
        self.assertEqual(self.invoke("list_logs"),
                         {"ok": False, "error": "invalid args `dir` for command `list_logs`: command list_logs missing required key dir"})

    def test_service_commands_answer_from_the_standin(self):
        groups = self.assert_ok(self.invoke("list_groups", {"baseUrl": self.base_url, "token": TOKEN}))
        self.assertEqual(groups["groups"][0]["name"], "Main raid")
        preview = self.assert_ok(self.invoke("preview_log",
                                             {"baseUrl": self.base_url, "token": TOKEN, "path": self.log_path}))
        self.assertIsInstance(preview, dict)
        signed_in = self.assert_ok(self.invoke("sign_in", {"baseUrl": self.base_url}))
        self.assertEqual(signed_in["token"], TOKEN)

    def test_upload_progress_events_arrive_in_order_before_the_answer(self):
        # Events of a burst reach the page together; a handler that throws stops none of the others.
        result = self.app.execute_async(
            "const [args, done] = arguments; const events = [];"
            "window.Quarvane.listen('upload-progress', () => { throw new Error('a failing handler'); }).then(() =>"
            "window.Quarvane.listen('upload-progress', (p) => events.push(p))).then((unlisten) =>"
            "  window.Quarvane.invoke('upload_log', args).then("
            "    (value) => { const seen = events.slice(); unlisten(); done({ok: true, value, events: seen}); },"
            "    (error) => done({ok: false, error: String(error), events})));",
            {"baseUrl": self.base_url, "token": TOKEN, "path": self.log_path, "force": True})
        self.assertTrue(result["ok"], result)
        self.assertTrue(result["value"]["ok"], result["value"])
        stages = [event["stage"] for event in result["events"]]
        self.assertEqual(stages[:3], ["reading", "compressing", "sending"])
        self.assertEqual(stages[-2:], ["analyzing", "done"])
        sent = [event["sent"] for event in result["events"] if event["stage"] == "sending"]
        self.assertEqual(sent, sorted(sent))
        self.assertEqual(sent[-1], result["events"][-1]["total"])
        # One at the stage's start, then one per piece sent.
        self.assertEqual(len(sent), 1 + -(-sent[-1] // UPLOAD_PIECE))

    def test_host_commands_are_checked_against_the_allowed_list(self):
        rows = [
            ("plugin:window|set_size", {"label": "main", "value": {"Logical": {"width": 10, "height": 10}}},
             "Host command plugin:window|set_size is not allowed"),
            ("plugin:window|close", {"label": "main"}, "Host command plugin:window|close is not allowed"),
            ("plugin:dialog|save", {"title": "Save"},
             "Host command plugin:dialog|save is not served by this application"),
            ("host:nothing|here", {}, "Host command host:nothing|here is not served by this application"),
            ("no_such_command", {}, "Command no_such_command not found"),
        ]
        for name, args, error in rows:
            with self.subTest(name=name):
                self.assertEqual(self.invoke(name, args), {"ok": False, "error": error})
        self.assertEqual(self.assert_ok(self.invoke("plugin:app|version")), "0.5.2")
        self.assertTrue(self.desktop.is_viewable(self.wid))

    def test_window_operations_hide_and_show_the_window(self):
        self.assertIsNone(self.assert_ok(self.invoke("plugin:window|hide", {"label": "main"})))
        self.desktop.wait_for(lambda: self.desktop.map_state(self.wid) == "IsUnMapped", what="the window hidden")
        self.assertIsNone(self.assert_ok(self.invoke("plugin:window|show", {"label": "main"})))
        self.desktop.wait_for(lambda: self.desktop.is_viewable(self.wid), what="the window shown")
        self.assertIsNone(self.assert_ok(self.invoke("plugin:window|set_focus", {"label": "main"})))
        self.assertFalse(self.invoke("plugin:window|hide", {"label": "other"})["ok"])

    def test_window_focus_events_follow_the_window(self):
        self.app.execute_async(
            "const done = arguments[0]; window.__focusEvents = [];"
            "window.Quarvane.listen('window-focus', (focused) => window.__focusEvents.push(focused)).then(() => done());")
        self.assert_ok(self.invoke("plugin:window|set_focus", {"label": "main"}))
        other = self.desktop.spawn(["xmessage", "-title", "another window", "another window"])
        try:
            self.desktop.wait_for(lambda: False in self.app.execute("return window.__focusEvents;"),
                                  what="focus lost to another window")
        finally:
            other.kill()
            other.wait()
        self.assert_ok(self.invoke("plugin:window|set_focus", {"label": "main"}))
        events = self.desktop.wait_for(lambda: self.app.execute("return window.__focusEvents;")[-1:] == [True]
                                       and self.app.execute("return window.__focusEvents;"), what="focus gained")
        self.assertEqual(events[events.index(False):][-1], True)

    def test_messages_without_the_key_are_refused(self):
        for message in [{"id": 1, "cmd": "plugin:window|hide", "args": {"label": "main"}},
                        {"key": "0" * 20, "id": 2, "cmd": "plugin:window|hide", "args": {"label": "main"}}]:
            self.app.execute("window.webkit.messageHandlers.quarvane.postMessage(arguments[0]);", message)
        # Messages are handled in order: once a later call is answered the refused ones were seen.
        self.assert_ok(self.invoke("plugin:app|version"))
        self.assertTrue(self.desktop.is_viewable(self.wid))

    def test_the_bridge_cannot_be_replaced_or_read_for_its_key(self):
        self.assertEqual(self.app.execute(
            "const before = window.Quarvane; try { window.Quarvane = {}; } catch (e) {}"
            "return [window.Quarvane === before, Object.isFrozen(before), JSON.stringify(before).includes('key')];"),
            [True, True, False])

    def test_other_origins_reach_nothing(self):
        server = RecordingServer()
        try:
            self.app.execute(
                "const frame = document.createElement('iframe'); frame.id = 'foreign-frame';"
                "frame.src = arguments[0] + '/frame'; document.body.appendChild(frame);", server.url)
            opened = self.app.execute("return window.open(arguments[0] + '/window') === null;", server.url)
            self.assertTrue(opened)
            self.app.execute("window.location.href = arguments[0] + '/navigation';", server.url)
            self.assert_ok(self.invoke("plugin:app|version"))
            self.assertTrue(self.app.execute("return location.href;").startswith("quarvane://app/"))
            frame = self.app.execute(
                "const frame = document.getElementById('foreign-frame'); frame.remove();"
                "return [frame.contentWindow === null || frame.contentWindow.Quarvane === undefined];")
            self.assertEqual(frame, [True])
            self.assertEqual(server.paths, [])
        finally:
            server.close()

    def test_unknown_asset_paths_answer_404(self):
        statuses = self.app.execute_async(
            "const done = arguments[0];"
            "Promise.all(['/nothing.js', '/assets/index.js', '/index.html'].map((p) => fetch(p).then((r) => r.status)))"
            ".then(done, (e) => done(String(e)));")
        self.assertEqual(statuses, [404, 404, 200])

    def test_screenshot_of_the_page(self):
        path = self.app.screenshot(os.path.join(BUILD_DIR, "e2e-page.png"))
        self.assertGreater(os.path.getsize(path), 1000)


if __name__ == "__main__":
    unittest.main()
