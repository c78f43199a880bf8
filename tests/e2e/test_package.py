"""The Debian package as CPack builds it: its fields, its files, and the program it installs."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from desktop import BUILD_DIR, Desktop

IDENTIFIER = "com.quarvane.uploader"
ICONS = {"32x32": 32, "128x128": 128, "128x128@2": 256}


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs).stdout


def linked_packages(program):
    """The Debian packages that hold the shared libraries the program names (its DT_NEEDED)."""
    needed = [line.split("[", 1)[1].rstrip("]") for line in run("readelf", "-d", program).splitlines()
              if "(NEEDED)" in line]
    paths = {}
    for line in run("ldd", program).splitlines():
        name, arrow, rest = line.strip().partition(" => ")
        if arrow and rest.startswith("/"):
            paths[name] = os.path.realpath(rest.split(" ", 1)[0])
    packages = set()
    for name in needed:
        # dpkg names files as packaged: /lib/... on a system where /lib links to /usr/lib.
        path = paths[name]
        candidates = [path] + ([path[len("/usr"):]] if path.startswith("/usr/") else [])
        owners = [subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True).stdout
                  for candidate in candidates]
        owner = next((found for found in owners if found), "")
        assert owner, f"no package holds {path}"
        packages.add(owner.split(":", 1)[0])
    return packages


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quarvane-package-")
        run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.folder)
        debs = [name for name in os.listdir(cls.folder) if name.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.folder, debs[0])
        cls.tree = os.path.join(cls.folder, "tree")
        run("dpkg-deb", "-x", cls.deb, cls.tree)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).strip()

    def test_fields_are_the_applications_identity(self):
        self.assertEqual(os.path.basename(self.deb), "quarvane-uploader_0.5.2_amd64.deb")
        self.assertEqual(self.field("Package"), "quarvane-uploader")
        self.assertEqual(self.field("Version"), "0.5.2")
        self.assertEqual(self.field("Description").splitlines()[0], "Quarvane desktop uploader")
        self.assertEqual(self.field("Architecture"), run("dpkg", "--print-architecture").strip())
        self.assertTrue(self.field("Maintainer"))

    def test_depends_names_the_package_of_every_library_the_program_links(self):
        depends = {entry.strip().split(" ", 1)[0] for entry in self.field("Depends").split(",")}
        program = os.path.join(self.tree, "usr", "bin", "quarvane-uploader")
        self.assertLessEqual({"libgtk-3-0", "libwebkit2gtk-4.1-0", "libc6"}, depends)
        self.assertEqual(linked_packages(program) - depends, set())
        # Each of them is a package this machine has.
        for package in depends:
            self.assertIn("install ok installed", run("dpkg-query", "-W", "-f=${Status}", package))

    def test_contents_are_the_program_its_desktop_entry_and_the_hicolor_icons(self):
        listed = {line.split()[-1] for line in run("dpkg-deb", "-c", self.deb).splitlines()
                  if not line.startswith("d")}
        icons = {f"./usr/share/icons/hicolor/{size}/apps/{IDENTIFIER}.png" for size in ICONS}
        self.assertEqual(listed, {"./usr/bin/quarvane-uploader",
                                  f"./usr/share/applications/{IDENTIFIER}.desktop"} | icons)
        self.assertTrue(os.access(os.path.join(self.tree, "usr", "bin", "quarvane-uploader"), os.X_OK))
        for size, pixels in ICONS.items():
            with open(os.path.join(self.tree, f"usr/share/icons/hicolor/{size}/apps/{IDENTIFIER}.png"), "rb") as f:
                header = f.read(24)
            self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", header[16:24]), (pixels, pixels), size)

        entry = os.path.join(self.tree, "usr", "share", "applications", f"{IDENTIFIER}.desktop")
        run("desktop-file-validate", entry)
        with open(entry) as f:
            lines = f.read().splitlines()
        for line in ("Type=Application", "Name=Quarvane Uploader", "Comment=Quarvane desktop uploader",
                     "Exec=quarvane-uploader", f"Icon={IDENTIFIER}"):
            self.assertIn(line, lines)

    def test_the_unpacked_program_shows_its_window(self):
        with Desktop() as desktop:
            desktop.start_tray()
            desktop.run_program(program=os.path.join(self.tree, "usr", "bin", "quarvane-uploader"))
            wid = desktop.window_id(timeout=30)
            desktop.wait_for(lambda: desktop.is_viewable(wid), timeout=30, what="the window to be shown")
            self.assertEqual(desktop.geometry(wid), (420, 620))
            desktop.screenshot_window(wid, os.path.join(BUILD_DIR, "package-window.png"))


if __name__ == "__main__":
    unittest.main()
