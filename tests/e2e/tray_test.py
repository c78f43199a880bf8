"""The tray icon, its menu, the window's placement and close to tray in the real program, under
Xvfb with openbox, the trayer tray, a private session bus and a notification daemon on it."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import BUILD_DIR, Desktop, wait_for  # noqa: E402

HINT_BODY = "Still running in the tray. Click the tray icon to reopen \u2014 right-click \u2192 Quit to exit."
TRAY_HEIGHT = 24
WIDTH, HEIGHT = 420, 620


class TrayTest(unittest.TestCase):
    edge = "bottom"
    two_monitors = False

    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.stop)
        if self.two_monitors:
            self.desktop.use_two_monitors()
        self.desktop.start_tray(self.edge)
        self.desktop.start_notifications()
        self.program = None

    def start_program(self):
        """The program on its own (its exit code is the test's to read); waits for icon and window."""
        errors = open(os.path.join(self.desktop.home, "program.err"), "w")
        self.addCleanup(errors.close)
        self.program = self.desktop.run_program(stderr=errors)
        self.wait_started()

    def wait_started(self):
        self.icon = self.desktop.tray_icon_id()
        self.desktop.wait_rect_settled(self.icon)
        self.window = self.wait_shown()

    def wait_shown(self):
        """The window once it is shown; its X window is a new one after it was destroyed."""
        def shown():
            self.assert_running()
            wid = self.desktop.window_id()
            return wid if self.desktop.is_viewable(wid) else None
        return wait_for(shown, what="the window to be shown")

    def wait_hidden(self):
        def hidden():
            self.assert_running()
            return self.desktop.map_state(self.window) != "IsViewable"
        wait_for(hidden, what="the window to be hidden")

    def assert_running(self):
        if self.program is not None and self.program.poll() is not None:
            raise AssertionError(f"the program ended with {self.program.returncode}")

    def expected_rect(self):
        work_top = TRAY_HEIGHT if self.edge == "top" else 0
        work_height = 1080 - TRAY_HEIGHT
        y = work_top + 12 if self.edge == "top" else work_top + work_height - HEIGHT - 12
        return 1920 - WIDTH - 12, y, WIDTH, HEIGHT

    def visible_windows(self):
        output = self.desktop.x("xdotool", "search", "--onlyvisible", "--class", "quarvane-uploader", check=False)
        return set(output.split())

    def open_menu(self):
        """Right-clicks the icon; answers the windows that were visible before the menu and the menu."""
        before = self.visible_windows()
        self.desktop.click(self.icon, 3)
        menu = wait_for(lambda: self.visible_windows() - before, what="the menu")
        return before, int(next(iter(menu)))

    def choose_from_menu(self, position):
        self.open_menu()
        self.desktop.x("xdotool", "key", *(["Down"] * position), "Return")

    def wait_hints(self, count):
        return wait_for(lambda: len(self.desktop.notifications()) >= count and self.desktop.notifications(),
                        what=f"{count} hints")

    def screenshot(self, name):
        return self.desktop.screenshot_root(os.path.join(BUILD_DIR, name))


class AtStart(TrayTest):
    def test_the_icon_is_embedded_and_the_window_placed_by_the_work_area(self):
        self.desktop.start_keyring()
        # Through the driver, so that the screenshot waits until the page has drawn.
        app = self.desktop.start_app()
        self.wait_started()
        workarea = self.desktop.x("xprop", "-root", "_NET_WORKAREA")
        self.assertIn(f"1920, {1080 - TRAY_HEIGHT}", workarea)
        icon_x, icon_y, _, _ = self.desktop.rect(self.icon)
        self.assertGreaterEqual(icon_y, 1080 - TRAY_HEIGHT)
        self.assertGreater(icon_x, 1920 - 100)

        self.assertEqual(self.desktop.rect(self.window), self.expected_rect())
        properties = self.desktop.properties(self.window)
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", properties)
        self.assertIn("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0", properties)
        wait_for(lambda: app.execute("return document.readyState === 'complete' && "
                                     "document.body.innerText.includes('Quarvane');"), what="the page")
        app.next_frame()
        self.screenshot("tray-window.png")


class TrayAtTheTop(TrayTest):
    edge = "top"

    def test_the_window_goes_below_the_tray(self):
        self.start_program()
        self.assertEqual(self.desktop.rect(self.window), (1488, 36, WIDTH, HEIGHT))
        self.screenshot("tray-window-top.png")


class TwoMonitors(TrayTest):
    """GDK sees two 1920x1080 monitors side by side; trayer sits at the right end, on the second."""
    two_monitors = True

    def test_at_start_the_window_opens_on_the_monitor_of_the_tray(self):
        self.start_program()
        icon_x, icon_y, _, _ = self.desktop.rect(self.icon)
        self.assertGreater(icon_x, 3840 - 100)
        self.assertGreaterEqual(icon_y, 1080 - TRAY_HEIGHT)
        self.assertEqual(self.desktop.rect(self.window),
                         (3840 - WIDTH - 12, 1080 - TRAY_HEIGHT - HEIGHT - 12, WIDTH, HEIGHT))
        # Light text on the dark page: drawn once the page has put its texts up.
        def page_drawn():
            grab = self.desktop.screenshot_window(self.window, os.path.join(self.desktop.home, "page.png"))
            return float(self.desktop.x("identify", "-format", "%[fx:maxima]", grab)) > 0.8
        wait_for(page_drawn, what="the page to be drawn")
        self.screenshot("tray-two-monitors.png")


class Clicks(TrayTest):
    def test_a_button_released_away_from_the_icon_is_no_click(self):
        self.start_program()
        x, y, width, height = self.desktop.rect(self.icon)
        self.desktop.x("xdotool", "mousemove", "--sync", str(x + width // 2), str(y + height // 2), "mousedown", "1",
                       "mousemove", "--sync", str(x - 300), str(y - 300), "mouseup", "1")
        # Had that toggled the window, this click would show it again rather than hide it.
        self.desktop.click(self.icon, 1)
        self.wait_hidden()

    def test_left_clicks_hide_and_show_the_window(self):
        self.start_program()
        self.desktop.click(self.icon, 1)
        self.wait_hidden()
        self.desktop.click(self.icon, 1)
        self.window = self.wait_shown()
        self.assertEqual(self.desktop.rect(self.window), self.expected_rect())
        self.desktop.click(self.icon, 1)
        self.wait_hidden()

    def test_a_right_click_opens_the_menu_and_leaves_the_window(self):
        self.start_program()
        before, menu = self.open_menu()
        wait_for(lambda: self.desktop.is_drawn(menu), what="the menu to be drawn")
        self.screenshot("tray-menu.png")
        self.assertTrue(self.desktop.is_viewable(self.window))
        self.assertEqual(self.desktop.rect(self.window), self.expected_rect())
        self.desktop.x("xdotool", "key", "Escape")
        wait_for(lambda: self.visible_windows() == before, what="the menu to close")
        self.assertTrue(self.desktop.is_viewable(self.window))
        self.assertEqual(self.desktop.window_id(), self.window)

    def test_open_from_the_menu_shows_the_hidden_window(self):
        self.start_program()
        self.desktop.click(self.icon, 1)
        self.wait_hidden()
        self.choose_from_menu(1)
        self.window = self.wait_shown()
        self.assertEqual(self.desktop.rect(self.window), self.expected_rect())


class Quit(TrayTest):
    def test_quit_ends_with_exit_code_zero(self):
        self.start_program()
        self.choose_from_menu(2)
        self.assertEqual(self.program.wait(timeout=30), 0)

    def test_quit_while_hidden_ends_with_exit_code_zero(self):
        self.start_program()
        self.desktop.click(self.icon, 1)
        self.wait_hidden()
        self.choose_from_menu(2)
        self.assertEqual(self.program.wait(timeout=30), 0)


class CloseToTray(TrayTest):
    def marker(self):
        return os.path.join(self.desktop.env["XDG_DATA_HOME"], "com.quarvane.uploader", "tray-hint-shown")

    def reopen(self):
        self.desktop.click(self.icon, 1)
        self.window = self.wait_shown()

    def test_the_first_close_hides_and_hints_and_a_deleted_marker_hints_again(self):
        self.start_program()
        self.desktop.close_request(self.window)
        self.wait_hidden()
        hints = self.wait_hints(1)
        self.assertIn(HINT_BODY, hints[0])
        self.assertIn("Quarvane Uploader", hints[0])
        with open(self.marker(), "rb") as f:
            self.assertEqual(f.read(), b"1")

        self.reopen()
        self.desktop.close_request(self.window)
        self.wait_hidden()

        os.remove(self.marker())
        self.reopen()
        self.desktop.close_request(self.window)
        self.wait_hidden()
        # The second close sent nothing: the third close's hint is the second one of the run.
        hints = self.wait_hints(2)
        self.assertEqual(len(hints), 2)
        self.assertIn(HINT_BODY, hints[1])
        self.assert_running()

    def test_a_data_folder_that_cannot_be_made_still_hides_and_hints(self):
        blocker = os.path.join(self.desktop.home, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("x")
        self.desktop.env["XDG_DATA_HOME"] = os.path.join(blocker, "data")
        self.start_program()
        self.desktop.close_request(self.window)
        self.wait_hidden()
        self.wait_hints(1)
        self.reopen()
        self.desktop.close_request(self.window)
        self.wait_hidden()
        self.assertIn(HINT_BODY, self.wait_hints(2)[1])
        self.assert_running()


class DestroyedWindow(TrayTest):
    def test_a_window_destroyed_by_another_client_comes_back_on_click(self):
        self.start_program()
        old = self.window
        self.desktop.x("xdotool", "windowclose", str(old))
        wait_for(lambda: self.desktop.window_ids() == [self.icon], what="the window to be destroyed")
        self.assert_running()
        self.desktop.click(self.icon, 1)
        self.window = self.wait_shown()
        self.assertNotEqual(self.window, old)
        self.assertEqual(self.desktop.rect(self.window), self.expected_rect())
        self.assertEqual(self.desktop.notifications(), [])
        # The new window still hides on a close request.
        self.desktop.close_request(self.window)
        self.wait_hidden()
        self.wait_hints(1)
        self.assert_running()


if __name__ == "__main__":
    unittest.main(verbosity=2)
