"""What real servers send, through the real program: an older server without a version route is
asked once and logged once; a camera list far longer than any real one is refused at its bound
with the program's memory bounded; a list in another declared encoding reads right."""

import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from xsession import wait_until  # noqa: E402

CAMERAS = [{"id": 1, "name": "Вход"}, {"id": 2, "name": "Двор «Север»"}]
NOT_A_LIST = "Ответ сервера не похож на список камер — проверьте адрес и порт"
READING = r"^\[info\] версия API сервера: "


def memory_kb(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


class ServerReplies(unittest.TestCase):
    def test_an_older_server_long_lists_and_a_declared_encoding(self):
        desk = Desk(self, cameras=CAMERAS, api_version=None)
        s = desk.standin
        detection = {"motion": True, "people": False, "transport": False, "sound": False}
        desk.start(desk.settings_for(detection=detection), native=False)
        desk.wait_log(READING + r"неизвестна · авторизация RPC: Basic в адресе$")

        # The poll asks once a second; a minute of it asks for the version once and logs it once.
        started = time.monotonic()
        wait_until(lambda: time.monotonic() - started >= 60 and len(s.requests("rpc")) >= 50, 300,
                   what="a minute of polling")
        self.assertEqual(len(s.requests("version")), 1)
        self.assertEqual(desk.count(READING), 1, desk.log()[-3000:])

        # Lists of 200 MB whole and 30 MB cut mid-tag: refused, the memory let go. Measured from
        # after an ordinary list, which starts what every list needs.
        self.assertEqual(desk.pages.invoke("settings", "fetch_cameras", {"server": s.server()}), {"ok": CAMERAS})
        pid = desk.prog.proc.pid
        rss_before, peak_before = memory_kb(pid, "VmRSS"), memory_kb(pid, "VmHWM")
        for size, whole in ((200_000_000, True), (30_000_000, False)):
            s.fault(route="cameras", action="flood", bytes=size, whole=whole)
            reply = desk.pages.invoke("settings", "fetch_cameras", {"server": s.server()}, timeout=60)
            self.assertEqual(reply, {"error": NOT_A_LIST}, size)
        wait_until(lambda: len(s.requests("cameras-flood")) == 2, 30, what="both lists ended")
        for flood in s.requests("cameras-flood"):
            self.assertFalse(flood["finished"])
            self.assertLess(flood["sent"], 28_000_000, flood)
        peak, rss = memory_kb(pid, "VmHWM") - peak_before, memory_kb(pid, "VmRSS") - rss_before
        print(f"the program's peak grew by {peak} kB, its resident memory by {rss} kB", file=sys.stderr)
        self.assertLess(peak, 96 * 1024)
        self.assertLess(rss, 48 * 1024)
        self.assertEqual(desk.count(r"^\[error\] список камер не разобрался: ответ длиннее 16 МиБ, дальше не читаю$"), 2)

        # The list in windows-1251, as its declaration says.
        s.config(cameras_encoding="windows-1251")
        reply = desk.pages.invoke("settings", "fetch_cameras", {"server": s.server()})
        self.assertEqual(reply, {"ok": CAMERAS})


if __name__ == "__main__":
    unittest.main()
