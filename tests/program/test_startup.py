"""The program under a private X session: start entry, first window, second launch, shutdown."""

import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from xsession import XSession, wait_until  # noqa: E402

WIDGET = "Тивра Келм"
SETTINGS = "Тивра Келм — настройки"
STATE = "Тивра Келм — состояние камеры"

CONFIGURED = {
    "server": {"host": "cam.example", "login": "admin", "password": "secret"},
    "camera": 7,
    "detection": {"motion": True},
    "window": {"x": 300, "y": 200, "width": 480, "height": 270},
}

START = ("[info] старт linux 0.1.0 · конфиг {path} · настроен: {configured} · соединение: {connected} · "
         "детекция: движение={motion} люди=false машины=false · камера: {camera}")


def artifacts():
    d = os.environ.get("TK_ARTIFACTS")
    if d:
        Path(d).mkdir(parents=True, exist_ok=True)
    return d


class Startup(unittest.TestCase):
    def setUp(self):
        self.x = XSession()
        self.x.__enter__()
        self.addCleanup(self.x.close)
        self.dir = Path(tempfile.mkdtemp(prefix="tk-config-"))
        self.file = self.dir / "tivra-kelm.json"

    def start(self, config=None, **env):
        if config is not None:
            self.file.write_text(json.dumps(config))
        return self.x.start_program(self.dir, **env)

    def start_entry(self, prog):
        return prog.wait_for_line(r"^\[info\] старт ")

    def assert_config_path(self, entry):
        self.assertIn(f"конфиг {self.file} ", entry, "the settings file is in TIVRA_KELM_CONFIG_DIR")

    def windows(self):
        """Map state of each of the three windows, once they all exist."""
        ids = {}
        for title in (WIDGET, SETTINGS, STATE):
            found = self.x.windows_named(title)
            if len(found) != 1:
                return None
            ids[title] = found[0]
        return {title: self.x.map_state(wid) for title, wid in ids.items()}

    def wait_first_window(self, shown):
        """Waits until `shown` is on screen; the other windows must stay hidden meanwhile."""
        others = [t for t in (WIDGET, SETTINGS, STATE) if t != shown]

        def check():
            states = self.windows()
            if not states:
                return None
            for t in others:
                self.assertNotEqual(states[t], "IsViewable", f"{t} was shown: {states}")
            return states[shown] == "IsViewable" and states

        return wait_until(check, 60, what=f"{shown} on screen")

    def screenshot(self, name):
        d = artifacts()
        if d:
            self.x.screenshot(Path(d) / name)

    def test_not_configured_starts_with_the_settings_window(self):
        # An inherited Wayland backend must not keep the program off the X display.
        prog = self.start(GDK_BACKEND="wayland")
        states = self.wait_first_window(SETTINGS)
        self.assertEqual(states[WIDGET], "IsUnMapped")
        self.assertEqual(states[STATE], "IsUnMapped")
        self.screenshot("settings.png")
        entry = self.start_entry(prog)
        self.assertEqual(entry, START.format(path=self.file, configured="false", connected="false",
                                             motion="false", camera="None"))

    def test_configured_starts_with_the_widget(self):
        prog = self.start(CONFIGURED)
        entry = self.start_entry(prog)
        self.assertEqual(entry, START.format(path=self.file, configured="true", connected="true",
                                             motion="true", camera="Some(7)"))
        states = self.wait_first_window(WIDGET)
        self.assertEqual(states[SETTINGS], "IsUnMapped")
        self.screenshot("widget.png")

    def test_blank_host_counts_as_not_configured(self):
        prog = self.start({"server": {"host": " \u3000\t", "login": "admin"}})
        entry = self.start_entry(prog)
        self.assert_config_path(entry)
        self.assertIn("· настроен: false ·", entry)
        self.wait_first_window(SETTINGS)

    def test_second_launch_hands_over_and_ends(self):
        first = self.start()
        self.wait_first_window(SETTINGS)
        second = self.x.start_program(self.dir)
        self.assertEqual(second.wait_exit(60), 0)
        first.wait_for_line(r"^\[info\] вторая копия запущена, показываю уже работающую$")
        self.assertIsNone(first.proc.poll(), "the running copy goes on")
        # The running copy shows its widget; the second launch opened no window of its own.
        wait_until(lambda: self.windows() and self.windows()[WIDGET] == "IsViewable", 60,
                   what="the widget shown by the running copy")
        self.assertEqual(len(self.x.windows_named(SETTINGS)), 1)

    def test_sigterm_and_sigint_save_the_settings(self):
        for sig, config in ((signal.SIGTERM, CONFIGURED), (signal.SIGINT, None)):
            with self.subTest(signal=sig.name):
                if self.file.exists():
                    self.file.unlink()
                prog = self.start(config)
                self.assert_config_path(self.start_entry(prog))
                self.wait_first_window(WIDGET if config else SETTINGS)
                prog.proc.send_signal(sig)
                self.assertEqual(prog.wait_exit(60), 0)
                self.assertTrue(self.file.exists(), "the settings saved at the signal; log:\n" + prog.log())
                saved = json.loads(self.file.read_text())
                self.assertEqual(stat.S_IMODE(self.file.stat().st_mode), 0o600)
                if config:
                    self.assertEqual(saved["camera"], 7)
                    self.assertEqual(saved["server"]["host"], "cam.example")
                    self.assertIs(saved["connected"], True)
                else:
                    self.assertIsNone(saved["camera"])
                    self.assertIs(saved["connected"], False)


class NoDisplay(unittest.TestCase):
    def test_a_shell_that_cannot_start_is_fatal(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        with tempfile.TemporaryDirectory() as d:
            env["TIVRA_KELM_CONFIG_DIR"] = d
            env["DISPLAY"] = ":59999"
            r = subprocess.run([os.environ["TK_BINARY"]], env=env, capture_output=True, text=True,
                               timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        self.assertIn("[error] не удалось запустить «Тивру Келм»: cannot open display :59999\n", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(d, "tivra-kelm.json")), "nothing is saved")


if __name__ == "__main__":
    unittest.main()
