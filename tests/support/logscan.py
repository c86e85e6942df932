"""What the program tests leave to be scanned for credentials.

When TK_LOG_ARCHIVE names a directory, every program the tests run leaves its standard error
and its log files there when it ends, and every stand-in server its password, the Base64
token of its login and password, and the session ids it handed out. `leaks` finds what must
never stand in a log unmasked.
"""

import base64
import json
import os
import re
import shutil
import time
import urllib.parse
from pathlib import Path

MASK = "\u2026"

# Forms of a credential that masking leaves only as the mask.
PATTERNS = [
    ("an authorization= value", re.compile(r"authorization=(?!" + MASK + ")")),
    ("a session= value", re.compile(r"session=(?!" + MASK + ")")),
    ("user information in a URL", re.compile(r"://(?!" + MASK + "@)[^/?#\\s]*@")),
    ("Basic credentials", re.compile(r"Basic(?: |%20)[A-Za-z0-9+/]{6,}=*")),
]


def archive():
    d = os.environ.get("TK_LOG_ARCHIVE")
    if not d:
        return None
    path = Path(d)
    path.mkdir(parents=True, exist_ok=True)
    return path


def token(login, password):
    return base64.b64encode(f"{login}:{password}".encode("utf-8")).decode("ascii")


def credentials(login, password):
    """The texts that give the account away: the password as typed and percent-encoded (as in an
    RTSP address), and its Basic token, both spellings."""
    t = token(login, password)
    # A password that is the login (or part of it) would match every log line naming the user.
    plain = [password, urllib.parse.quote(password, safe="")] if password not in login else []
    return sorted({s for s in (*plain, t, t.replace("+", "%2B")) if len(s) >= 4})


def record_secrets(values):
    d = archive()
    if d is None:
        return
    with open(d / "secrets.jsonl", "a", encoding="utf-8") as f:
        for v in values:
            f.write(json.dumps(v, ensure_ascii=False) + "\n")


def secrets():
    d = archive()
    try:
        with open(d / "secrets.jsonl", encoding="utf-8") as f:
            return sorted({json.loads(line) for line in f if line.strip()})
    except (OSError, TypeError):
        return []


def keep_program_logs(pid, stderr_text, config_dir):
    """Leaves a program's standard error and log files in the archive, and the account of its
    settings file among the secrets."""
    d = archive()
    if d is None:
        return
    stamp = f"{time.strftime('%Y%m%d-%H%M%S')}-{pid}"
    (d / f"program-{stamp}.stderr").write_text(stderr_text, encoding="utf-8")
    if not config_dir:
        return
    config_dir = Path(config_dir)
    for name in ("tivra-kelm.log", "tivra-kelm.log.old"):
        if (config_dir / name).is_file():
            shutil.copy(config_dir / name, d / f"program-{stamp}.{name.split('.', 1)[1]}")
    try:
        server = json.loads((config_dir / "tivra-kelm.json").read_text(encoding="utf-8"))["server"]
        record_secrets(credentials(server.get("login", ""), server["password"]))
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        pass


def logs():
    """Every kept log file: (name, text)."""
    d = archive()
    if d is None:
        return []
    return [(p.name, p.read_text(encoding="utf-8", errors="replace"))
            for p in sorted(d.glob("program-*")) if p.is_file()]


def leaks(text, known=()):
    """Lines that give a credential away, each with what it gives away."""
    found = []
    for line in text.splitlines():
        for what, rx in PATTERNS:
            if rx.search(line):
                found.append(f"{what}: {line}")
        for s in known:
            if re.search(r"(?<![A-Za-z0-9])" + re.escape(s) + r"(?![A-Za-z0-9])", line):
                found.append(f"a test secret ({s[:2]}…): {line}")
    return found
