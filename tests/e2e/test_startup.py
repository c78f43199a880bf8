"""Start-up of the real program: the window before and after the setup hook, and the fatal stops."""

import os
import subprocess
import unittest

from desktop import BUILD_DIR, PROGRAM, Desktop

PROBE = os.path.join(BUILD_DIR, "startup_probe")


class HiddenUntilSetup(unittest.TestCase):
    def test_window_main_exists_unmapped_while_the_setup_hook_is_held_back(self):
        with Desktop() as desktop:
            desktop.run_program(["hold"], program=PROBE)
            wid = desktop.window_id()
            self.assertEqual(desktop.map_state(wid), "IsUnMapped")
            self.assertEqual(desktop.window_ids(visible_only=True), [])


class NativeLook(unittest.TestCase):
    def test_window_and_view_paint_the_pages_background_and_gtk_is_asked_for_its_dark_variant(self):
        with Desktop() as desktop:
            desktop.start_display()
            process = desktop.run_program(["look"], program=PROBE, stdout=subprocess.PIPE, text=True)
            stdout, _ = process.communicate(timeout=60)
            self.assertEqual(process.returncode, 0)
            self.assertEqual(stdout, "window #0b181e view #0b181e dark 1\n")


class FatalStops(unittest.TestCase):
    def test_each_failing_step_prints_its_text_and_exits_101_without_a_window(self):
        rows = [
            ("thread", "unable to create thread with 8MiB stack: "),
            ("context", "the context probe failed\nthe generated application context failed during creation\n"),
            ("build", "error while running the Quarvane Uploader: the build probe failed\n"),
            ("setup", "Failed to setup app: error encountered during setup hook: the setup probe failed\n"),
        ]
        for step, text in rows:
            with self.subTest(step=step), Desktop() as desktop:
                desktop.start_display()
                process = desktop.run_program([step], program=PROBE, stderr=subprocess.PIPE, text=True)
                _, stderr = process.communicate(timeout=60)
                self.assertEqual(process.returncode, 101, stderr)
                self.assertTrue(stderr.startswith(text) if step == "thread" else stderr.endswith(text), stderr)
                self.assertEqual(desktop.window_ids(visible_only=True), [])

    def test_the_program_without_a_display_stops_with_the_build_text(self):
        env = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["GDK_BACKEND"] = "x11"
        result = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 101)
        self.assertTrue(result.stderr.startswith("error while running the Quarvane Uploader: "), result.stderr)


if __name__ == "__main__":
    unittest.main()
