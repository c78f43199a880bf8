"""The page's start in the real program: the first start, and a token moved from the old file to the keyring."""

import json
import os
import shutil
import signal
import unittest

from desktop import BUILD_DIR, SOURCE_DIR, Desktop, compiled_base_url

IDENTIFIER = "com.quarvane.uploader"
SAMPLES = os.path.join(os.path.dirname(SOURCE_DIR), "shared", "samples")
OLD_TOKEN = "token-from-an-old-config"


def keyring_items(desktop):
    """The keyring's items for the program's account, as {attribute or "secret": value} each."""
    text = desktop.x("secret-tool", "search", "--all", "--unlock", "account", "sign-in token", check=False)
    items, item = [], None
    for line in text.splitlines():
        if line.startswith("["):
            item = {}
            items.append(item)
        elif item is not None and " = " in line:
            key, _, value = line.partition(" = ")
            item[key.strip().removeprefix("attribute.")] = value
    return items


class PageStart(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.stop)
        self.keyring = self.desktop.start_keyring()
        self.desktop.start_notifications()
        self.base_url = compiled_base_url()
        self.desktop.start_standin()
        self.desktop.start_front(self.base_url)

    def start(self):
        self.app = self.desktop.start_app()
        wid = self.desktop.window_id()
        self.desktop.wait_for(lambda: self.desktop.is_viewable(wid), what="the window to be shown")
        self.assertEqual(self.desktop.geometry(wid), (420, 620))

    def test_first_start_draws_the_hero(self):
        self.start()
        self.assertEqual(self.app.wait_for_text("#signin", "Sign in"), "Sign in with Discord")
        self.assertEqual(self.app.read(".hero-copy"), "Sign in to upload your raid logs to Quarvane.")
        self.assertEqual(self.app.read(".hero-server"), self.base_url)
        self.assertEqual(self.app.read(".status"), "Not signed in")
        self.assertEqual(self.app.read(".actlast"), "Nothing yet.")
        self.assertEqual(self.app.wait_for_text("#checkupd", "v0"), "v0.5.2")
        self.assertEqual(keyring_items(self.desktop), [])
        self.app.screenshot(os.path.join(BUILD_DIR, "e2e-page-hero.png"))

    def test_redraws_take_the_crest_from_memory(self):
        self.start()
        self.app.wait_for_text("#signin", "Sign in")
        self.desktop.wait_for(lambda: self.app.execute("return [...document.images].every((image) => image.complete);"),
                              what="the crest drawn")
        # Each click redraws the whole page with both crest images new: an image that is not
        # complete as soon as it is in the page is being fetched and decoded again.
        fetched = self.app.execute("""
            let fetched = 0;
            for (let i = 0; i < 20; i += 1) {
              document.getElementById('acttoggle').click();
              fetched += [...document.images].filter((image) => !image.complete).length;
            }
            return [fetched, document.images.length];""")
        self.assertEqual(fetched, [0, 2])

    def test_a_token_in_the_old_file_moves_to_the_keyring(self):
        logs = os.path.join(self.desktop.home, "Logs")
        os.makedirs(logs)
        for name in os.listdir(SAMPLES):
            if name.startswith("WoWCombatLog"):
                shutil.copy(os.path.join(SAMPLES, name), logs)
        folder = os.path.join(self.desktop.env["XDG_DATA_HOME"], IDENTIFIER)
        os.makedirs(folder)
        config = os.path.join(folder, "config.json")
        old = {"token": OLD_TOKEN, "workspace": "Old Workspace", "group": {"id": 1, "name": "Main raid"},
               "logDir": logs, "watch": False, "uploadedUpTo": {}, "kept": "an unknown key"}
        with open(config, "w") as f:
            json.dump({"cfg": old}, f)
        self.start()
        self.assertEqual(self.app.wait_for_text(".status", "Connected"), "Connected")
        self.assertEqual(self.app.read(".setup .svalue"), "Old Workspace · Main raid")
        items = self.desktop.wait_for(lambda: keyring_items(self.desktop), what="the token in the keyring")
        self.assertEqual([(item.get("schema"), item.get("secret")) for item in items], [(IDENTIFIER, OLD_TOKEN)])

        def token_gone():
            with open(config) as f:
                text = f.read()
            return OLD_TOKEN not in text and json.loads(text)
        stored = self.desktop.wait_for(token_gone, what="the token to leave config.json")["cfg"]
        self.assertNotIn("token", stored)
        self.assertEqual((stored["workspace"], stored["logDir"], stored["kept"]), ("Old Workspace", logs, "an unknown key"))
        self.desktop.wait_for(lambda: self.app.count(".loglist button.up") == 2, what="the two sample logs")
        self.app.screenshot(os.path.join(BUILD_DIR, "e2e-page-signed-in.png"))

    def data_folder(self):
        folder = os.path.join(self.desktop.env["XDG_DATA_HOME"], IDENTIFIER)
        os.makedirs(folder, exist_ok=True)
        return folder

    def test_a_hung_keyring_holds_the_start_for_a_few_seconds_only(self):
        os.kill(self.keyring.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, self.keyring.pid, signal.SIGCONT)
        self.start()
        # The bus alone would give up on the keyring after 25 s.
        self.assertEqual(self.app.wait_for_text("#signin", "Sign in", timeout=20), "Sign in with Discord")
        self.assertIn("Can't reach the system keyring (The system keyring could not read the sign-in: the system "
                      "keyring did not answer)", self.app.read(".actlast"))

    def test_a_config_json_nested_too_deep_is_kept_aside_and_the_page_starts_signed_out(self):
        config = os.path.join(self.data_folder(), "config.json")
        deep = '{"cfg":' + "[" * 50000 + "]" * 50000 + "}"
        with open(config, "w") as f:
            f.write(deep)
        self.start()
        self.assertEqual(self.app.wait_for_text("#signin", "Sign in"), "Sign in with Discord")
        with open(config + ".bad") as f:
            self.assertEqual(f.read(), deep)

    def test_a_folder_named_config_json_fails_the_load_and_the_program_keeps_running(self):
        config = os.path.join(self.data_folder(), "config.json")
        os.makedirs(config)
        self.start()
        answer = self.app.invoke("plugin:store|load", {"path": "config.json", "options": {"defaults": {}, "autoSave": True}})
        self.assertEqual(answer, {"ok": False, "error": f"Cannot read {config}: Is a directory (os error 21)"})
        self.assertTrue(os.path.exists(f"/proc/{self.app.program_pid}"))
        self.assertEqual(self.app.count("#app > *"), 0)
        self.assertTrue(os.path.isdir(config))


if __name__ == "__main__":
    unittest.main()
