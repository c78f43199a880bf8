"""The window `main` as the window manager and the user see it."""

import os
import unittest

from desktop import BUILD_DIR, Desktop


class ShownWindow(unittest.TestCase):
    def test_shown_window_has_its_title_size_no_frame_and_no_taskbar_button(self):
        with Desktop() as desktop:
            desktop.run_program()
            wid = desktop.window_id()
            desktop.wait_for(lambda: desktop.is_viewable(wid), what="the window to be shown")
            self.assertEqual(desktop.geometry(wid), (420, 620))
            properties = desktop.properties(wid)
            self.assertIn('_NET_WM_NAME(UTF8_STRING) = "Quarvane Uploader"', properties)
            self.assertIn("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0", properties)
            self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", properties)
            self.assertIn("_NET_WM_ICON(CARDINAL) = \tIcon (32 x 32)", properties)
            desktop.screenshot_root(os.path.join(BUILD_DIR, "e2e-window.png"))

    def test_size_stays_420_by_620_logical_pixels_at_scale_2(self):
        with Desktop() as desktop:
            desktop.env["GDK_SCALE"] = "2"
            desktop.run_program()
            wid = desktop.window_id()
            desktop.wait_for(lambda: desktop.is_viewable(wid), what="the window to be shown")
            self.assertEqual(desktop.geometry(wid), (840, 1240))


if __name__ == "__main__":
    unittest.main()
