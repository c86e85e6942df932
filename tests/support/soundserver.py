"""A private PulseAudio server whose one sink is a null sink: it takes sound at the pace of a
real card (its own clock, 48 kHz) and plays it nowhere. One per test session, in its own
runtime directory, so tests running side by side never share a sink."""

import os
import subprocess
import time


class SoundServer:
    def __init__(self, runtime_dir):
        self.dir = runtime_dir
        os.makedirs(self.dir, exist_ok=True)
        self.socket = os.path.join(self.dir, "native")
        self.proc = None

    def env(self):
        """What a client needs to find this server and no other."""
        return {"PULSE_SERVER": f"unix:{self.socket}", "PULSE_RUNTIME_PATH": self.dir}

    def start(self):
        env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir, XDG_CONFIG_HOME=self.dir, **self.env())
        env.pop("DISPLAY", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
             "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
             f"--load=module-native-protocol-unix socket={self.socket} auth-anonymous=1",
             "--load=module-null-sink sink_name=card rate=48000 sink_properties=device.description=card"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 30
        while self.pactl("info").returncode != 0:
            if self.proc.poll() is not None:
                raise RuntimeError(f"pulseaudio ended at start ({self.proc.returncode})")
            if time.monotonic() > deadline:
                raise RuntimeError("pulseaudio did not answer")
            time.sleep(0.05)
        return self

    def pactl(self, *args):
        env = dict(os.environ, **self.env())
        return subprocess.run(["pactl", *args], env=env, capture_output=True, text=True, timeout=30)

    def streams(self):
        """The sink inputs playing now: [{"application": name, "corked": bool, "latency_us": n}]."""
        out = self.pactl("list", "sink-inputs").stdout
        streams = []
        for block in out.split("Sink Input #")[1:]:
            s = {"application": None, "corked": None, "latency_us": None}
            for line in block.splitlines():
                line = line.strip()
                if line.startswith("application.name = "):
                    s["application"] = line.split("=", 1)[1].strip().strip('"')
                elif line.startswith("Corked: "):
                    s["corked"] = line.endswith("yes")
                elif line.startswith("Sink Latency: "):
                    s["latency_us"] = int(line.split()[2])
            streams.append(s)
        return streams

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None
