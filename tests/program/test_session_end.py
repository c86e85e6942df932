"""The end of the user's session: the widget's moves since the last save reach the settings file
however the session takes the program down (SIGHUP at logout, the X server going away)."""

import json
import signal
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from pages import Pages, free_port, inspector_env  # noqa: E402
from xsession import XSession, wait_until  # noqa: E402

WIDGET = "Тивра Келм"
START = {"x": 100, "y": 100, "width": 480, "height": 270}
MOVED = {"x": 640, "y": 420, "width": 480, "height": 270}
# Nothing listens on the discard port: the widget shows its connection status and stays still.
CONFIGURED = {
    "server": {"host": "127.0.0.1", "port": 9, "login": "admin", "password": "secret"},
    "window": START,
}


class SessionEnd(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="tk-config-"))
        self.file = self.dir / "tivra-kelm.json"
        self.file.write_text(json.dumps(CONFIGURED))
        self.x = XSession(screen="1280x800x24")
        self.x.__enter__()
        self.addCleanup(self.x.close)
        port = free_port()
        self.prog = self.x.start_program(self.dir, **inspector_env(port))
        self.pages = Pages(port)
        self.addCleanup(self.pages.close)

    def move_widget(self):
        """The window manager moves the widget; the program holds the move in memory only."""
        wid = wait_until(lambda: self.x.windows_named(WIDGET), 60, what="the widget")[0]
        wait_until(lambda: self.x.map_state(wid) == "IsViewable", 60, what="the widget shown")
        wait_until(lambda: self.x.geometry(wid) == (100, 100, 480, 270), 30, what="the widget at 100,100")
        self.x.run("xdotool", "windowmove", str(wid), "640", "420")
        wait_until(lambda: self.pages.invoke("widget", "load_config")["ok"]["config"]["window"] == MOVED,
                   30, what="the move in the live settings")
        self.assertEqual(self.saved()["window"], START, "moves wait in memory for the next save")

    def saved(self):
        return json.loads(self.file.read_text())

    def test_sighup_saves_the_moves_and_ends_cleanly(self):
        self.move_widget()
        self.prog.proc.send_signal(signal.SIGHUP)
        self.assertEqual(self.prog.wait_exit(60), 0, self.prog.log())
        self.assertEqual(self.saved()["window"], MOVED, self.prog.log())

    def test_a_lost_display_saves_the_moves_then_ends_as_before(self):
        self.move_widget()
        self.pages.close()
        self.x.kill_display()
        # GDK's own handler still ends the run, with its exit code; no crash on the way.
        self.assertEqual(self.prog.wait_exit(60), 1, self.prog.log())
        self.assertEqual(self.saved()["window"], MOVED, self.prog.log())


if __name__ == "__main__":
    unittest.main()
