"""After every program test: no log that the program wrote (its log files, its standard error)
gives away a test password, a Basic token, a credentials query or a session id."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import logscan  # noqa: E402


class LogScan(unittest.TestCase):
    def test_the_scan_sees_each_form_of_a_leak(self):
        known = logscan.credentials("admin", "Pw7+q")
        cases = [
            ("GET http://127.0.0.1:1/cameras/1/streaming/sub.mp4?authorization=Basic%20YWRtaW46UHc3K3E=", True),
            ("POST /rpc?session=5f2b&content-type=application/json", True),
            ("rtsp://admin:Pw7+q@127.0.0.1:554/1", True),
            ("Authorization: Basic YWRtaW46UHc3K3E=", True),
            ("вход: пароль Pw7+q не подошёл", True),
            ("вход: пароль Pw7%2Bq не подошёл", True),  # percent-encoded, as in an RTSP address
            ("GET http://127.0.0.1:1/x?authorization=\u2026&audio=1 session=\u2026 rtsp://\u2026@h/1", False),
            ("авторизация RPC: Basic в адресе", False),
        ]
        for line, leak in cases:
            with self.subTest(line):
                self.assertEqual(bool(logscan.leaks(line, known)), leak)

    def test_no_log_gives_a_credential_away(self):
        if logscan.archive() is None:
            self.skipTest("TK_LOG_ARCHIVE is not set: no program test kept its logs")
        logs = logscan.logs()
        # Not an empty pass: the program tests ran the program.
        self.assertTrue([name for name, _ in logs if name.endswith(".stderr")])
        known = logscan.secrets()
        self.assertTrue(known, "the stand-in servers left their accounts")
        found = [f"{name}: {leak}" for name, text in logs for leak in logscan.leaks(text, known)]
        self.assertEqual(found, [], "\n".join(found[:40]))


if __name__ == "__main__":
    unittest.main()
