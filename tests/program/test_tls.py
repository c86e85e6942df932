"""HTTPS as the user meets it: the stand-in behind TLS with certificates made here by openssl
(a private CA that the system does not know, a self-signed one, one issued for another name,
an expired one). No request reaches a server whose certificate is not trusted, on any path
(the HTTP client, the native player, also on its HTTP fallback with "rtsp" on, and the page);
each failure is told by its own text; a server's own certificate is trusted on the user's
press in the settings window, then video plays natively and in the page, and a certificate
that changes later is refused. The system's trust store is never touched."""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desk import Desk  # noqa: E402
from xsession import wait_until  # noqa: E402

UNTRUSTED = "Сертификат сервера не заверен — ему нет доверия"
WRONG_NAME = "Сертификат сервера выдан на другое имя"
EXPIRED = "Срок действия сертификата сервера истёк"
CHANGED = "Сертификат сервера сменился"
PINS = "tivra-kelm-certificates.json"

CA_CONFIG = """[ca]
default_ca = tk
[tk]
database = index.txt
new_certs_dir = .
serial = serial.txt
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
"""


class Certificates:
    """Certificates and keys made by openssl in a directory of the test's own."""

    def __init__(self, test):
        self.dir = Path(tempfile.mkdtemp(prefix="tk-certs-"))
        test.addCleanup(shutil.rmtree, self.dir, True)
        (self.dir / "ca.cnf").write_text(CA_CONFIG)
        (self.dir / "index.txt").write_text("")
        (self.dir / "serial.txt").write_text("01\n")
        self._run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
                  "-subj", "/CN=Tivra Test CA", "-days", "3")

    def _run(self, *args):
        subprocess.run(["openssl", *args], cwd=self.dir, check=True, capture_output=True)

    def make(self, name, cn="127.0.0.1", san="IP:127.0.0.1", by_ca=False, dates=None):
        """(certificate, key) paths: self-signed unless by_ca; dates: (start, end) as YYYYMMDDHHMMSSZ."""
        crt, key = self.dir / f"{name}.crt", self.dir / f"{name}.key"
        self._run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key.name, "-out", f"{name}.csr",
                  "-subj", f"/CN={cn}", "-addext", f"subjectAltName={san}")
        start, end = dates or ("20200101000000Z", "20991231000000Z")
        signer = ["-cert", "ca.crt", "-keyfile", "ca.key"] if by_ca else ["-selfsign", "-keyfile", key.name]
        self._run("ca", "-batch", "-config", "ca.cnf", *signer, "-in", f"{name}.csr", "-out", crt.name,
                  "-startdate", start, "-enddate", end, "-notext")
        return str(crt), str(key)

    def fingerprint(self, crt):
        out = subprocess.run(["openssl", "x509", "-in", crt, "-noout", "-fingerprint", "-sha256"],
                             check=True, capture_output=True, text=True).stdout
        return out.strip().split("=", 1)[1]


def https_settings(desk, **fields):
    return desk.settings_for(detection={"motion": True}, **fields)


class Tls(unittest.TestCase):
    def setUp(self):
        self.certs = Certificates(self)

    def test_untrusted_server_gets_nothing_natively_with_rtsp_and_is_named_in_the_settings(self):
        desk = Desk(self, tls=self.certs.make("private", by_ca=True), rtsp=True, sub_size="480x270")
        s = desk.standin
        desk.start(https_settings(desk, rtsp=True))
        desk.wait_state("widget")
        # The RTSP port query fails at the handshake; the native player's HTTP fallback is refused too.
        desk.wait_text("widget", ".widget__placeholder-text", f"^{UNTRUSTED}$", timeout=90)
        desk.wait_log(r"\[error\] .*(certificate|сертификат)")
        self.assertEqual(s.requests(), [], "requests through an untrusted handshake")

        # The settings window names the certificate too, and offers it for trust.
        self.assertEqual(desk.tray.click("Настройки…"), ["ok"])
        desk.wait_state("settings")
        desk.wait_text("settings", ".settings__message--error", f"^Не удалось подключиться: {UNTRUSTED}$")
        desk.wait_find("settings", ".settings__certificate dd", "CN = Tivra Test CA")
        self.assertEqual(s.requests(), [])

    def test_each_certificate_failure_has_its_text_in_the_settings_window(self):
        desk = Desk(self, tls=self.certs.make("wrong", cn="other.example", san="DNS:other.example"))
        s = desk.standin
        # The user trusted these certificates earlier: a trusted certificate is still checked
        # for its name and its dates.
        expired = self.certs.make("expired", dates=("20200101000000Z", "20200201000000Z"))
        cases = [("wrong", self.certs.dir / "wrong.crt", WRONG_NAME),
                 ("expired", Path(expired[0]), EXPIRED)]
        server = s.server()
        server["login"] = ""  # not configured: the settings window opens
        for name, crt, text in cases:
            with self.subTest(name):
                if name == "expired":
                    s.stop()
                    s.tls = expired
                    s.start(port=server["port"])
                pins = [{"host": "127.0.0.1", "port": server["port"], "subject": "", "issuer": "",
                         "validFrom": "", "validTo": "", "certificate": crt.read_text()}]
                (desk.dir / PINS).write_text(json.dumps(pins))
                if desk.prog is None:
                    desk.start(desk.settings_for(server=server))
                    desk.wait_state("settings")
                    desk.type("settings", "field:Логин", s.login)
                desk.click("settings", "button.settings__connect")
                desk.wait_text("settings", ".settings__message--error", f"^Не удалось подключиться: {text}$")
                self.assertEqual(s.requests(), [])

    def test_trusting_a_self_signed_certificate_then_it_changes(self):
        crt, key = self.certs.make("own")
        desk = Desk(self, tls=(crt, key), sub_size="480x270")
        s = desk.standin
        server = s.server()
        server["login"] = ""
        desk.start(desk.settings_for(server=server))
        desk.wait_state("settings")
        desk.type("settings", "field:Логин", s.login)
        desk.click("settings", "button.settings__connect")
        desk.wait_text("settings", ".settings__message--error", f"^Не удалось подключиться: {UNTRUSTED}$")
        desk.wait_text("settings", ".settings__fingerprint", "^" + re.escape(self.certs.fingerprint(crt)) + "$")
        desk.wait_find("settings", ".settings__certificate dd", "CN = 127.0.0.1")
        desk.screenshot("offered")
        self.assertEqual(s.requests(), [])
        self.assertFalse((desk.dir / PINS).exists())

        desk.click("settings", "button.settings__trust-button", "Доверять этому сертификату")
        desk.wait_text("settings", ".settings__message--ok", "^Камер найдено: 1$")
        pins = desk.dir / PINS
        self.assertEqual(stat.S_IMODE(os.stat(pins).st_mode), 0o600)
        self.assertEqual(json.loads(pins.read_text())[0]["port"], s.port)
        desk.wait_find("settings", "button.settings__trust-button", "Забыть сертификат")
        desk.click("settings", "button.settings__primary", "Сохранить")
        desk.wait_state("settings", "IsUnMapped")
        desk.wait_state("widget")
        desk.wait_picture()  # natively
        self.assertTrue(any(e["route"] == "stream" for e in s.requests()))

        # Another certificate at the same address: refused, with nothing sent.
        other = self.certs.make("other")
        s.stop()
        s.tls = other
        s.start(port=server["port"])
        desk.wait_text("widget", ".widget__placeholder-text", f"^{CHANGED}$", timeout=90)
        self.assertEqual(s.requests(), [], "requests to a server whose certificate changed")

        # The settings say so too; the trust is forgotten where it is shown.
        self.assertEqual(desk.tray.click("Настройки…"), ["ok"])
        desk.wait_state("settings")
        desk.wait_text("settings", ".settings__message--error", f"^Не удалось подключиться: {CHANGED}$")
        desk.click("settings", "button.settings__trust-button", "Забыть сертификат")
        wait_until(lambda: json.loads(pins.read_text()) == [], 30, what="the trust forgotten")
        self.assertEqual(s.requests(), [])

    def test_the_page_plays_from_a_trusted_server_and_gets_nothing_from_an_untrusted_one(self):
        crt, key = self.certs.make("own")
        desk = Desk(self, tls=(crt, key), sub_size="480x270")
        s = desk.standin
        desk.start(https_settings(desk), native=False)
        desk.wait_state("widget")
        desk.wait_log(r"\[error\] .*(certificate|сертификат)")
        wait_until(lambda: desk.count(r"ни один способ не заработал") > 0, 90, what="the page giving up")
        # The page's camera check names the refusal in the widget.
        desk.wait_text("widget", ".widget__placeholder-text", f"^{UNTRUSTED}$", timeout=60)
        self.assertEqual(s.requests(), [], "requests through an untrusted handshake from the page")
        desk.prog.stop()

        pins = [{"host": "127.0.0.1", "port": s.port, "subject": "", "issuer": "", "validFrom": "",
                 "validTo": "", "certificate": Path(crt).read_text()}]
        (desk.dir / PINS).write_text(json.dumps(pins))
        desk.start(https_settings(desk), native=False)
        desk.wait_picture()
        self.assertTrue(s.requests())


if __name__ == "__main__":
    unittest.main()
