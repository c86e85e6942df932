"""`cmake --install` into a fresh prefix puts the program, its desktop entry and its icons in
the XDG places, and the entry names that program and icon; the installed program names its
tray's symbolic icon where it was installed.

    python3 tests/install_test.py BUILD_DIR
"""

import configparser
import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from xml.etree import ElementTree

sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))
from trayhost import TrayHost  # noqa: E402
from xsession import XSession  # noqa: E402

BUILD = Path(sys.argv.pop(1) if len(sys.argv) > 1 else "build").resolve()
TRAY_ICON = "tivra-kelm-tray-symbolic"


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
            svg = icons / "symbolic" / "apps" / f"{TRAY_ICON}.svg"
            self.assertEqual(ElementTree.parse(svg).getroot().tag, "{http://www.w3.org/2000/svg}svg")
            self.check_tray_icon(program, root / "share" / "icons", svg)

    def check_tray_icon(self, program, theme, svg):
        """The installed program, away from its build, names the installed icon."""
        os.environ.setdefault("TK_SNI_HOST", str(BUILD / "tests" / "sni-host"))
        with XSession() as x, tempfile.TemporaryDirectory() as config:
            host = TrayHost(x)
            self.addCleanup(host.close)
            Path(config, "tivra-kelm.json").write_text(json.dumps({"server": {"host": "cam.example", "login": "a"}}))
            prog = x.start_program(config, binary=str(program), TIVRA_KELM_NATIVE_VIDEO="0")
            host.expect("registered ", 60)
            props = host.props()
            self.assertEqual((props["IconName"], props["IconThemePath"]), (TRAY_ICON, str(theme)))
            drawn = host.icon(22, "ffffff")
            self.assertEqual((drawn or {}).get("file"), str(svg))
            self.assertEqual((drawn["symbolic"], drawn["colour"]), ("true", "ffffff"))
            prog.stop()


if __name__ == "__main__":
    unittest.main()
