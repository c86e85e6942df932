"""The tray icon against a tray host of the tests on the private session bus: registration,
its properties and menu, the left click and each menu item."""

import json
import os
import re
import sys
import tempfile
import time
import unittest
from pathlib import Path
from xml.etree import ElementTree

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from filewatch import FileWrites  # noqa: E402
from trayhost import TrayHost  # noqa: E402
from xsession import XSession, wait_until  # noqa: E402

WIDGET = "Тивра Келм"
SETTINGS = "Тивра Келм — настройки"
CONFIGURED = {"server": {"host": "cam.example", "login": "admin", "password": "secret"}}
# The settings window's content height: its children, padding and gaps (CSS pixels).
CONTENT_HEIGHT = """(() => {
  const root = document.querySelector(".settings");
  if (!root) return null;
  let sum = 0;
  for (const c of root.children) sum += c.getBoundingClientRect().height + (c.scrollHeight - c.clientHeight);
  const s = getComputedStyle(root);
  sum += parseFloat(s.paddingTop) + parseFloat(s.paddingBottom) + parseFloat(s.rowGap) * (root.children.length - 1);
  return Math.ceil(sum * devicePixelRatio);
})()"""
NO_HOST = "трея на панели нет (на шине нет StatusNotifierWatcher), значок появится, когда он запустится"


class Tray(unittest.TestCase):
    def setUp(self):
        self.x = XSession()
        self.x.__enter__()
        self.addCleanup(self.x.close)
        self.dir = Path(tempfile.mkdtemp(prefix="tk-config-"))
        self.file = self.dir / "tivra-kelm.json"

    def host(self):
        host = TrayHost(self.x)
        self.addCleanup(host.close)
        return host

    def start(self, config=None):
        if config is not None:
            self.file.write_text(json.dumps(config))
        return self.x.start_program(self.dir, TIVRA_KELM_NATIVE_VIDEO="0")

    def state_of(self, title):
        ids = self.x.windows_named(title)
        return self.x.map_state(ids[0]) if len(ids) == 1 else None

    def wait_state(self, title, state):
        wait_until(lambda: self.state_of(title) == state, 60, what=f"{title} {state}")

    def test_item_registers_with_its_icon_and_menu(self):
        host = self.host()
        prog = self.start(CONFIGURED)
        service = host.expect("registered ").split(" ")[1]
        self.assertRegex(service, rf"^org\.kde\.StatusNotifierItem-{prog.proc.pid}-1$")
        props = host.props()
        self.assertEqual(props["Id"], "main")
        self.assertEqual(props["ToolTip"], "Тивра Келм")
        self.assertEqual(props["Title"], "Тивра Келм")
        self.assertEqual(props["Status"], "Active")
        # Hosts then call Activate on a left click instead of opening the menu.
        self.assertEqual(props["ItemIsMenu"], "false")
        self.assertEqual(props["Menu"], "/MenuBar")
        # One 44 x 44 image, black wherever it is not transparent.
        size, length, alpha, rgb = props["IconPixmap"].split(" ")
        self.assertEqual((size, length, rgb), ("44x44", "bytes=7744", "rgb=black"))
        self.assertGreater(int(alpha.split("=")[1]), 100)

        menu = host.menu()
        self.assertEqual([label for _, _, label in menu], ["Показать виджет", "Настройки…", "Выход"])
        for _, attrs, label in menu:
            self.assertEqual(attrs, {"type": "standard", "enabled": "true", "visible": "true",
                                     "shortcut": "false", "submenu": "0"}, label)
        self.assertNotIn(NO_HOST, prog.log())

    def test_item_names_its_symbolic_icon_which_panels_draw_in_their_colour(self):
        host = self.host()
        self.start(CONFIGURED)
        host.expect("registered ")
        props = host.props()
        self.assertEqual(props["IconName"], "tivra-kelm-tray-symbolic")
        # Run from the build: the icons beside it, in the layout an install gives them.
        beside = Path(os.environ["TK_BINARY"]).resolve().parent / "icons"
        self.assertEqual(props["IconThemePath"], str(beside))
        svg = beside / "hicolor" / "symbolic" / "apps" / "tivra-kelm-tray-symbolic.svg"
        self.assertEqual(ElementTree.parse(svg).getroot().tag, "{http://www.w3.org/2000/svg}svg")
        # A GTK panel finds it by name and draws it in its text colour, dark panel or light.
        for colour in ("ffffff", "2e3436"):
            drawn = host.icon(22, colour)
            self.assertIsNotNone(drawn, "no icon by the item's name")
            self.assertEqual((drawn["file"], drawn["symbolic"], drawn["size"], drawn["colour"]),
                             (str(svg), "true", "22", colour))

    def test_item_waits_for_a_tray_host(self):
        prog = self.start(CONFIGURED)
        prog.wait_for_line("^" + re.escape("[info] " + NO_HOST) + "$")
        host = self.host()
        host.expect(f"registered org.kde.StatusNotifierItem-{prog.proc.pid}-1")
        self.assertEqual(host.props()["Id"], "main")
        # A host that goes away and comes back gets the item again; the entry stays single.
        host.close()
        again = self.host()
        again.expect(f"registered org.kde.StatusNotifierItem-{prog.proc.pid}-1")
        self.assertEqual(prog.log().count(NO_HOST), 1)

    def test_left_click_shows_a_hidden_widget(self):
        host = self.host()
        self.start()  # not configured: the settings window comes first, the widget stays hidden
        host.expect("registered ")
        self.wait_state(SETTINGS, "IsViewable")
        self.assertEqual(self.state_of(WIDGET), "IsUnMapped")
        # The middle button does nothing; the round trip after it lets its handler run.
        self.assertEqual(host.ask("secondary 10 10"), ["ok"])
        host.props()
        time.sleep(0.3)
        self.assertEqual(self.state_of(WIDGET), "IsUnMapped")
        self.assertEqual(host.ask("activate 10 10"), ["ok"])
        self.wait_state(WIDGET, "IsViewable")

    def test_menu_shows_the_widget_and_the_settings(self):
        host = self.host()
        self.start()
        host.expect("registered ")
        self.wait_state(SETTINGS, "IsViewable")
        self.assertEqual(host.click("Показать виджет"), ["ok"])
        self.wait_state(WIDGET, "IsViewable")

        self.x.run("xdotool", "search", "--name", "^" + SETTINGS + "$", "windowunmap")
        self.wait_state(SETTINGS, "IsUnMapped")
        self.assertEqual(host.click("Настройки…"), ["ok"])
        self.wait_state(SETTINGS, "IsViewable")

    def test_settings_from_the_tray_fit_their_content_after_the_server_was_away(self):
        # The settings window, never shown yet, follows the detection poll's row while hidden:
        # one line while polling, two for the poll's error while the server is away.
        desk = Desk(self, cameras=[{"id": 1, "name": "Вход"}], screen="1920x1080x24")
        desk.start(desk.settings_for(detection={"motion": True}))
        desk.wait_state("widget")
        desk.wait_log(r"^\[info\] опрос детекции: сигналов нет$")
        desk.standin.restart(down=4)
        desk.wait_log(r"^\[error\] опрос детекции: ")
        wait_until(lambda: desk.count(r"^\[info\] опрос детекции: сигналов нет$") >= 2, 60, what="the poll back")

        desk.hover("widget")
        desk.wait_find("widget", ".widget__toolbar--visible")
        desk.click("widget", ".widget__toolbar button", "Свернуть в трей")
        desk.wait_state("widget", "IsUnMapped")
        self.assertEqual(desk.tray.click("Настройки…"), ["ok"])
        desk.wait_state("settings")
        desk.wait_find("settings", ".settings__hint", "Опрос идёт, сигналов нет")
        try:
            wait_until(lambda: desk.geometry("settings")[3] == desk.pages.evaluate("settings", CONTENT_HEIGHT),
                       30, what="the window as tall as its content")
        except TimeoutError:
            desk.screenshot("settings")
            self.fail(f"the settings window is {desk.geometry('settings')[3]} px tall for "
                      f"{desk.pages.evaluate('settings', CONTENT_HEIGHT)} px of content")

    def test_quit_saves_twice_and_exits_with_zero(self):
        host = self.host()
        prog = self.start(CONFIGURED)
        host.expect("registered ")
        self.wait_state(WIDGET, "IsViewable")
        writes = FileWrites(self.file)
        self.addCleanup(writes.close)
        self.assertEqual(host.click("Выход"), ["ok"])
        self.assertEqual(prog.wait_exit(60), 0)
        self.assertEqual(writes.writes(), 2, "by the menu item, then by the exit event")
        self.assertEqual(json.loads(self.file.read_text())["server"]["host"], "cam.example")


if __name__ == "__main__":
    unittest.main()
