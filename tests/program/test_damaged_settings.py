"""A settings file that exists but cannot be read: the program keeps it aside before anything is
saved over it, logs both names, and starts as an unconfigured program whose settings window says
where the old file went; the good values in it are never lost."""

import json
import re
import signal
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from xsession import wait_until  # noqa: E402

KEPT = re.compile(r"^tivra-kelm\.json\.unreadable-\d{8}-\d{6}(-\d+)?$")


class DamagedSettings(unittest.TestCase):
    def kept(self, desk):
        return sorted(p for p in desk.dir.iterdir() if KEPT.match(p.name))

    def test_a_damaged_file_is_kept_and_told(self):
        desk = Desk(self)
        good = json.dumps(desk.settings_for(), ensure_ascii=False, indent=2)
        # A Latin-1 byte in the password: the rest of the file is the user's good settings.
        damaged = good.replace(desk.standin.password, desk.standin.password + "\u00e4").encode("latin-1")
        desk.start(raw=damaged)

        desk.wait_state("settings")
        self.assertEqual(desk.state("widget"), "IsUnMapped")
        [aside] = self.kept(desk)
        self.assertEqual(aside.read_bytes(), damaged)
        self.assertFalse(desk.file.exists(), "moved, not copied")
        desk.wait_log(rf"^\[error\] файл настроек {re.escape(str(desk.file))} не прочитался \(текст не в UTF-8\); "
                      rf"он отложен как {re.escape(str(aside))}$")
        line = desk.wait_text("settings", ".settings__kept", "сохранён")
        self.assertEqual(line, f"Прежний файл настроек не прочитался, он сохранён: {aside}")
        desk.wait_text("settings", ".settings__blocker", "^Укажите адрес сервера$")
        desk.screenshot("settings")

        # The exit saves the unconfigured record; the kept file is left as it was.
        desk.prog.proc.send_signal(signal.SIGTERM)
        self.assertEqual(desk.prog.proc.wait(timeout=60), 0)
        self.assertEqual(json.loads(desk.file.read_text())["server"]["host"], "")
        self.assertEqual(aside.read_bytes(), damaged)

        # Cut short the next time: a second file kept beside the first, which stays.
        cut = good.encode()[:len(good) // 2]
        desk.start(raw=cut)
        desk.wait_state("settings")
        wait_until(lambda: len(self.kept(desk)) == 2, 30, what="the second file kept")
        second = [p for p in self.kept(desk) if p != aside][0]
        self.assertEqual((aside.read_bytes(), second.read_bytes()), (damaged, cut))
        desk.wait_text("settings", ".settings__kept", re.escape(str(second)) + "$")


if __name__ == "__main__":
    unittest.main()
