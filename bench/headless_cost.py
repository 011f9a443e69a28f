#!/usr/bin/env python3
"""The headless station against the same station with its window, and the confidence monitor's
cost.

One station (instance 1) in a private home, set up with kestrava-reg: a 720p29.97 H.264 input
over UDP from the ffmpeg command (stored as it comes), played back 5 s behind (the automatic
play after START) and streamed out over UDP (libx264 ultrafast, 4 Mbit/s) to a port nobody
reads. It runs twice: with its window (under Xvfb, or offscreen with --offscreen), then with
--headless; the headless run is measured first alone, then with one operator page's worth of
clients watching: both pictures fetched 5 times a second each and the event stream read.

It prints the CPU seconds the process spends per second of media recorded (the buffer's growth,
read from the API), for the window, headless, and headless watched, and the cost of the two
previews per side ((watched - alone) / 2). Goal: headless watched costs no more than the window,
and each preview at most 0.03 CPU s/s. It exits 1 when a goal is missed, and when it received
nothing to measure (no media recorded, no picture, no meters event).

    bench/headless_cost.py <build folder> [seconds per phase, default 60] [--warmup S] [--offscreen]

Run it at normal priority (not under nice): it measures what the product does with the machine.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from four_instances import KEY, free_display, free_port, process_cpu  # noqa: E402

PREVIEW_GOAL = 0.03
PICTURE_INTERVAL = 0.2


class Station:
    def __init__(self, build, headless, offscreen):
        self.build = build
        self.home = tempfile.mkdtemp(prefix="kv_headless_")
        self.env = dict(os.environ)
        for v in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(self.home, v)
            os.makedirs(path, mode=0o700)
            self.env[v] = path
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env.pop("DISPLAY", None)
        self.env["KV_TEST_NO_SPLASH_WAIT"] = "1"
        self.headless = headless
        self.procs = []
        self.port = free_port()
        self.udp = free_port()
        if not headless:
            if offscreen or not shutil.which("Xvfb"):
                self.env["QT_QPA_PLATFORM"] = "offscreen"
            else:
                display = free_display()
                self.procs.append(subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                for _ in range(100):
                    if os.path.exists(f"/tmp/.X11-unix/X{display}"):
                        break
                    time.sleep(0.05)
                self.env["DISPLAY"] = f":{display}"

    def reg(self, name, value):
        subprocess.run([os.path.join(self.build, "config", "kestrava-reg"), "add", KEY, "/v", name, "/d", value, "/f"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)

    def token(self):
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "Orvinal", "api-token-1")) as f:
            return f.read().strip()

    def request(self, method, path, raw=False):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method,
                                     data=b"" if method == "POST" else None,
                                     headers={"Authorization": "Bearer " + self.token()})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                body = r.read()
                return (r.status, body) if raw else json.loads(body)
        except urllib.error.HTTPError as e:
            return (e.code, e.read()) if raw else json.loads(e.read() or b"{}")

    def status(self):
        return self.request("GET", "/api/v1/status")

    def start(self):
        for name, value in (("verifica_atualizacao", "0"), ("instancia_configurada", "1"), ("input_source", "1"),
                            ("input_url", f"udp://127.0.0.1:{self.udp}"), ("video_format_out", "22"),
                            ("api_habilitada", "-1"), ("api_porta", str(self.port)), ("delay_default", "5,00"),
                            ("auto_load", "0"), ("clear_storage", "0"),
                            ("StreamingTx_stream_url", f"udp://127.0.0.1:{free_port()}?pkt_size=1316"),
                            ("StreamingTx_codec_config",
                             "format='mpegts' protocol='udp://' video::codec='libx264' video::preset='ultrafast' "
                             "video::tune='zerolatency' video::g='30' video::b='4M' video::video_size='1280x720' "
                             "audio::codec='aac' audio::b='128K'")):
            self.reg(name, value)
        self.procs.append(subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
             "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30000/1001",
             "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-b:v", "3M",
             "-c:a", "aac", "-b:a", "128k", "-f", "mpegts", f"udp://127.0.0.1:{self.udp}?pkt_size=1316"],
            stdin=subprocess.DEVNULL))
        self.log = open(os.path.join(self.home, "station.log"), "w")
        args = [os.path.join(self.build, "app", "kestrava")] + (["--headless"] if self.headless else [])
        self.program = subprocess.Popen(args, env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        self.procs.append(self.program)
        for _ in range(600):
            try:
                if "recording" in self.status():
                    break
            except Exception:
                pass
            if self.program.poll() is not None:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError(f"the station did not come up (see {self.log.name})")
        if self.program.poll() is not None:
            raise RuntimeError(f"the station ended (see {self.log.name})")
        r = self.request("POST", "/api/v1/recording/start")
        if not r.get("ok"):
            raise RuntimeError(f"START refused: {r.get('error')}")
        time.sleep(8)  # past the automatic play
        r = self.request("POST", "/api/v1/stream/start")
        if not r.get("ok"):
            raise RuntimeError(f"the stream did not start: {r.get('error')}")

    def measure(self, seconds):
        """CPU seconds of the process per second of media recorded over `seconds`."""
        cpu0, media0 = process_cpu(self.program.pid), self.status()["buffer"]["available_seconds"]
        time.sleep(seconds)
        cpu1, media1 = process_cpu(self.program.pid), self.status()["buffer"]["available_seconds"]
        if not isinstance(media0, (int, float)) or not isinstance(media1, (int, float)) or media1 <= media0:
            return None, 0
        return (cpu1 - cpu0) / (media1 - media0), media1 - media0

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.home, ignore_errors=True)


class Watcher:
    """One operator page's worth of requests: both pictures 5 times a second, the event stream."""

    def __init__(self, station):
        self.station = station
        self.running = True
        self.pictures = {"in": 0, "out": 0}
        self.meters = 0
        self.threads = [threading.Thread(target=self.pictures_loop, daemon=True),
                        threading.Thread(target=self.events_loop, daemon=True)]
        for t in self.threads:
            t.start()

    def pictures_loop(self):
        while self.running:
            started = time.monotonic()
            for side in ("in", "out"):
                status, body = self.station.request("GET", f"/api/v1/preview/{side}.jpg", raw=True)
                if status == 200 and body[:2] == b"\xff\xd8":
                    self.pictures[side] += 1
            time.sleep(max(0.0, PICTURE_INTERVAL - (time.monotonic() - started)))

    def events_loop(self):
        req = urllib.request.Request(f"http://127.0.0.1:{self.station.port}/api/v1/events",
                                     headers={"Authorization": "Bearer " + self.station.token()})
        with urllib.request.urlopen(req, timeout=10) as stream:
            while self.running:
                if stream.readline().startswith(b"event: meters"):
                    self.meters += 1

    def stop(self):
        self.running = False


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build")
    p.add_argument("seconds", nargs="?", type=float, default=60)
    p.add_argument("--warmup", type=float, default=10)
    p.add_argument("--offscreen", action="store_true", help="the window run without an X server")
    a = p.parse_args()
    build = os.path.realpath(a.build)

    results = {}
    window = Station(build, headless=False, offscreen=a.offscreen)
    try:
        window.start()
        time.sleep(a.warmup)
        results["window"] = window.measure(a.seconds)
    finally:
        window.stop()

    headless = Station(build, headless=True, offscreen=True)
    watcher = None
    try:
        headless.start()
        time.sleep(a.warmup)
        results["headless"] = headless.measure(a.seconds)
        watcher = Watcher(headless)
        time.sleep(2)
        results["headless watched"] = headless.measure(a.seconds)
    finally:
        if watcher:
            watcher.stop()
        headless.stop()

    print(f"headless_cost: 720p29.97 UDP H.264 in, 5 s delay, streaming out; {a.seconds:.0f} s per phase "
          f"after {a.warmup:.0f} s warm-up; window {'offscreen' if a.offscreen or not shutil.which('Xvfb') else 'under Xvfb'}")
    ok = True
    for name, (cpu, media) in results.items():
        if cpu is None:
            print(f"  {name:17s} received nothing: the buffer did not grow")
            ok = False
        else:
            print(f"  {name:17s} {cpu:.3f} CPU s per media s over {media:.1f} media s")
    seconds = a.seconds + 2
    print(f"  pictures received: in {watcher.pictures['in']}, out {watcher.pictures['out']} "
          f"({watcher.pictures['in'] / seconds:.1f}/s, {watcher.pictures['out'] / seconds:.1f}/s); "
          f"meters events {watcher.meters} ({watcher.meters / seconds:.1f}/s)")
    if not watcher.pictures["in"] or not watcher.pictures["out"] or not watcher.meters:
        print("  received nothing from the confidence monitor")
        ok = False
    if ok:
        per_side = (results["headless watched"][0] - results["headless"][0]) / 2
        print(f"  previews: {per_side:.4f} CPU s/s per side (goal at most {PREVIEW_GOAL})")
        print(f"  headless watched vs window: {results['headless watched'][0]:.3f} vs {results['window'][0]:.3f} "
              f"(goal: no more)")
        ok = per_side <= PREVIEW_GOAL and results["headless watched"][0] <= results["window"][0]
    print("headless_cost: goal met" if ok else "headless_cost: goal NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
