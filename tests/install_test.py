"""`cmake --install` into a fresh prefix puts the program, its desktop entry and its icons in
the XDG places, and the entry names that program and icon.

    python3 tests/install_test.py BUILD_DIR
"""

import configparser
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BUILD = Path(sys.argv.pop(1) if len(sys.argv) > 1 else "build").resolve()


class Install(unittest.TestCase):
    def test_install_puts_program_entry_and_icons_in_place(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", str(BUILD), "--prefix", prefix], check=True,
                           capture_output=True, timeout=120)
            root = Path(prefix)
            program = root / "bin" / "tivra-kelm"
            self.assertTrue(os.access(program, os.X_OK))
            entry = configparser.ConfigParser(interpolation=None)
            entry.optionxform = str
            entry.read(root / "share" / "applications" / "tivra-kelm.desktop", encoding="utf-8")
            e = entry["Desktop Entry"]
            self.assertEqual((e["Type"], e["Name"], e["Exec"], e["Icon"]),
                             ("Application", "Тивра Келм", "tivra-kelm", "tivra-kelm"))
            icons = root / "share" / "icons" / "hicolor"
            self.assertTrue((icons / "scalable" / "apps" / "tivra-kelm.svg").is_file())
            for size in (48, 128, 256):
                png = (icons / f"{size}x{size}" / "apps" / "tivra-kelm.png").read_bytes()
                self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(int.from_bytes(png[16:20], "big"), size)


if __name__ == "__main__":
    unittest.main()
