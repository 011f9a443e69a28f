#!/usr/bin/env python3
"""Delay integrity from the outside.

The ffmpeg command sends 720p29.97 H.264 + AAC in MPEG-TS with its own time strip (the layout of
sdk/TimeStrip.h: 32 blocks of 16x16 at the top left, bit i of the wall-clock milliseconds at
x = 16 i, the complement below) to the program over UDP or SRT, and the same stream to a
receiver directly: the chain floor. The program runs as its own process in a private home,
set up with kestrava-reg and driven only through its remote API (START, GO TO, stream start);
it streams the delayed output over UDP to a second receiver. Both receivers are
build/bench/strip_receiver.

For each input kind and delay it prints the program's own measured delay, the receiver's lag
minus the delay minus the floor (p1, p50, p99, ms) and the share of pictures within one frame
period, counting pictures without a readable strip as outside it. The outage run stops the
source for 30 s at a 10 s delay and prints the longest gap between pictures at the receiver
(the edges of the window it looks at count as arrivals, so an output that stops and never
returns shows the whole window as its gap) and the lag after the source returns. It exits 1
when a run's receiver gets nothing.

    bench/outside_delay.py <build folder> [seconds per run, default 60] [runs: udp5,udp10,srt5,srt10,udp5gop3,udp5auto,outage]
"""

import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

PERIOD_MS = 1001 / 30
KEY = r"HKCU\Software\Orvinal\KESTRAVA-2027"


def free_port(kind=socket.SOCK_DGRAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Run:
    record = False  # whether the receivers keep pictures and sound too (see start_receiver)
    extra_udp_ports = ()  # further local UDP ports the source sends the same stream to
    program_args = ()  # the program's own command-line arguments, e.g. ("--headless",)
    source_video_options = ("-tune", "zerolatency")  # the source's x264 options beyond preset, GOP and rate

    def __init__(self, build, kind, delay, seconds, gop=1.0, automatic=False, settings=None):
        self.build, self.kind, self.delay, self.seconds, self.gop = build, kind, delay, seconds, gop
        self.automatic = automatic  # no GO TO: the automatic play after START sets the delay
        self.settings = dict(settings or {})  # further stored settings, name: value
        self.home = tempfile.mkdtemp(prefix="kv_outside_")
        self.env = dict(os.environ)
        for v in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(self.home, v)
            os.makedirs(path, mode=0o700)
            self.env[v] = path
        self.env.setdefault("QT_QPA_PLATFORM", "offscreen")
        self.env["KV_TEST_AUTO_ANSWER"] = "1"
        self.env["KV_TEST_NO_SPLASH_WAIT"] = "1"
        self.procs = []
        self.in_port = free_port()
        self.floor_port = free_port()
        self.out_port = free_port()
        self.api_port = free_port(socket.SOCK_STREAM)

    # ------------------------------------------------------------------ set-up
    def reg(self, name, value):
        subprocess.run([os.path.join(self.build, "config", "kestrava-reg"), "add", KEY, "/v", name, "/d", value, "/f"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)

    def configure(self):
        if self.kind == "udp":
            url = f"udp://127.0.0.1:{self.in_port}"
            self.reg("input_source", "1")
        else:
            url = f"srt://127.0.0.1:{self.in_port}?mode=caller"
            self.reg("input_source", "2")
        self.reg("input_url", url)
        self.reg("video_format_out", "22")  # HD720 29.97p, the source's own
        self.reg("verifica_atualizacao", "0")
        self.reg("delay_default", f"{self.delay:.2f}".replace(".", ","))
        self.reg("api_habilitada", "-1")
        self.reg("api_porta", str(self.api_port))
        self.reg("StreamingTx_stream_url", f"udp://127.0.0.1:{self.out_port}?pkt_size=1316")
        self.reg("StreamingTx_codec_config",
                 "format='mpegts' protocol='udp://' omit_video_pes_length='0' video::codec='libx264' "
                 "video::preset='ultrafast' video::tune='zerolatency' video::g='30' video::b='4M' "
                 "video::video_size='1280x720' audio::codec='aac' audio::b='128K'")
        for name, value in self.settings.items():
            self.reg(name, value)

    def source_inputs(self):
        """The source's inputs before the strip goes on: the ffmpeg input options, and the
        filters that make [0:v] and [1:a] into the labels [p] (picture) and [a] (sound)."""
        return (["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30000/1001",
                 "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000"],
                "[0:v]null[p];[1:a]anull[a]")

    def start_source(self):
        w0 = int(time.time() * 1000) % 4294967296
        bit = f"mod(floor(mod({w0}+floor(T*1000+0.5),4294967296)/pow(2,floor(X/16))),2)"
        inputs, before = self.source_inputs()
        graph = (f"{before};color=c=black:size=512x32:rate=30000/1001,format=gray,"
                 f"geq=lum='if(lt(Y,16),16+219*{bit},235-219*{bit})'[s];"
                 f"[p][s]overlay=0:0:shortest=1,format=yuv420p[v]")
        ts = "f=mpegts:omit_video_pes_length=0"
        if self.kind == "udp":
            program = f"[{ts}]udp://127.0.0.1:{self.in_port}?pkt_size=1316"
        else:
            program = f"[{ts}]srt://127.0.0.1:{self.in_port}?mode=listener"
        floor = f"[{ts}]udp://127.0.0.1:{self.floor_port}?pkt_size=1316"
        for port in self.extra_udp_ports:
            floor += f"|[{ts}]udp://127.0.0.1:{port}?pkt_size=1316"
        gop = max(1, round(self.gop * 30000 / 1001))
        cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", *inputs,
               "-filter_complex", graph, "-map", "[v]", "-map", "[a]",
               "-c:v", "libx264", "-preset", "veryfast", *self.source_video_options, "-g", str(gop), "-b:v", "3M",
               "-c:a", "aac", "-b:a", "128k", "-f", "tee", program + "|" + floor]
        self.source = subprocess.Popen(cmd, env=self.env, stdin=subprocess.DEVNULL)
        self.procs.append(self.source)

    def start_receiver(self, port, seconds, name, record=False):
        """With record, the receiver also keeps pictures, sound, tone crossings and burst onsets
        in files named <name>.* beside the CSV."""
        csv = os.path.join(self.home, name + ".csv")
        extra = [os.path.join(self.home, name)] if record else []
        p = subprocess.Popen([os.path.join(self.build, "bench", "strip_receiver"),
                              f"udp://127.0.0.1:{port}", str(seconds), csv, *extra], env=self.env)
        self.procs.append(p)
        return p, csv

    def start_program(self):
        log = open(os.path.join(self.home, "program.log"), "w")
        self.program = subprocess.Popen([os.path.join(self.build, "app", "kestrava"), *self.program_args], env=self.env,
                                        stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(self.program)
        token_file = os.path.join(self.env["XDG_CONFIG_HOME"], "Orvinal", "api-token-1")
        for _ in range(300):
            if os.path.exists(token_file) and self.api_ok():
                return
            time.sleep(0.1)
        raise RuntimeError("the program's API did not come up (see " + log.name + ")")

    def api(self, method, path, body=None):
        token = open(os.path.join(self.env["XDG_CONFIG_HOME"], "Orvinal", "api-token-1")).read().strip()
        data = json.dumps(body).encode() if body is not None else (b"" if method == "POST" else None)
        req = urllib.request.Request(f"http://127.0.0.1:{self.api_port}{path}", data=data, method=method,
                                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"{}")

    def api_ok(self):
        try:
            return "recording" in self.api("GET", "/api/v1/status")
        except Exception:
            return False

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()

    # ------------------------------------------------------------------ the run
    def go(self):
        self.configure()
        self.start_program()
        warm = self.delay + 6
        floor_rx, floor_csv = self.start_receiver(self.floor_port, warm + self.seconds + 40, "floor", self.record)
        self.start_source()
        time.sleep(1)
        print(f"  START: {self.api('POST', '/api/v1/recording/start').get('ok')}", file=sys.stderr)
        time.sleep(warm)
        if not self.automatic:
            print(f"  GO TO: {self.api('POST', '/api/v1/transport/goto', {'delay': f'{self.delay:.2f}'.replace('.', ',')}).get('ok')}",
                  file=sys.stderr)
        out_rx, out_csv = self.start_receiver(self.out_port, self.seconds + 40, "output", self.record)
        time.sleep(0.5)
        print(f"  stream: {self.api('POST', '/api/v1/stream/start').get('ok')}", file=sys.stderr)
        return floor_rx, floor_csv, out_rx, out_csv

    def measured_delays(self, seconds):
        values = []
        end = time.time() + seconds
        while time.time() < end:
            s = self.api("GET", "/api/v1/status")
            v = s.get("status", s).get("delay", {}).get("measured_seconds")
            if isinstance(v, (int, float)):
                values.append(v)
            time.sleep(1)
        return values


def lags(csv, after_ms=0.0):
    out = []
    for line in open(csv):
        at, _, strip = line.strip().partition(",")
        if strip and float(at) >= after_ms:
            out.append(float(at) - int(strip))
    return out


def arrivals(csv):
    return [float(line.split(",")[0]) for line in open(csv)]


def stripless(csv):
    return sum(1 for line in open(csv) if not line.strip().partition(",")[2])


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, max(0, int(round(p / 100 * (len(values) - 1)))))]


def steady(build, kind, delay, seconds, gop, automatic=False):
    r = Run(build, kind, delay, seconds, gop, automatic)
    try:
        floor_rx, floor_csv, out_rx, out_csv = r.go()
        time.sleep(3)
        measured = r.measured_delays(seconds)
    finally:
        r.stop()
    floor_lags = lags(floor_csv)
    if not floor_lags:
        print(f"{kind} d={delay}: no pictures with a strip at the floor receiver (see {r.home})")
        return False
    floor = statistics.median(floor_lags)
    excess = [l - delay * 1000 - floor for l in lags(out_csv)]
    missing = stripless(out_csv)
    if not excess:
        print(f"{kind} d={delay}: no pictures with a strip at the receiver, {missing} without (see {r.home})")
        return False
    # A picture whose strip cannot be read is not known to be on time.
    within = sum(1 for e in excess if abs(e) <= PERIOD_MS) / (len(excess) + missing)
    got = arrivals(out_csv)
    gaps = sorted((b - a for a, b in zip(got, got[1:])), reverse=True)
    print(f"  longest gaps between pictures at the receiver: {[round(g) for g in gaps[:5]]} ms", file=sys.stderr)
    print(f"{kind:4} d={delay:>4} gop={gop:.1f}s{' automatic play' if automatic else ''}  program {statistics.median(measured) if measured else float('nan'):.3f} s"
          f"  floor {floor:.0f} ms  excess p1 {pct(excess, 1):+.0f} p50 {pct(excess, 50):+.0f} p99 {pct(excess, 99):+.0f} ms"
          f"  within one period {100 * within:.1f} % of {len(excess) + missing} ({missing} without a readable strip)")
    shutil.rmtree(r.home, ignore_errors=True)
    return True


def outage(build, kind, seconds):
    delay = 10.0
    r = Run(build, kind, delay, seconds, 1.0)
    try:
        floor_rx, floor_csv, out_rx, out_csv = r.go()
        time.sleep(15)
        r.source.send_signal(signal.SIGTERM)
        r.source.wait(5)
        lost_at = time.time() * 1000
        time.sleep(30)
        r.start_source()
        back_at = time.time() * 1000
        time.sleep(delay + 20)
        try:
            status = r.api("GET", "/api/v1/status")
        except OSError as e:
            # A program that no longer answers still gets its output judged.
            print(f"  status unread: {e}", file=sys.stderr)
            status = {}
    finally:
        r.stop()
    st = status.get("status", status)
    got = arrivals(out_csv)
    if not got:
        print(f"outage {kind} d={delay}: nothing at the receiver (see {r.home})")
        return False
    # The window's edges count as arrivals: an output that stops at the loss and never comes
    # back shows its silence up to the end of the window.
    start, end = lost_at + delay * 1000 - 5000, back_at + delay * 1000 + 5000
    window = [start] + [a for a in got if start <= a <= end] + [end]
    gaps = sorted(((b - a, a) for a, b in zip(window, window[1:])), reverse=True)
    gap = gaps[0][0]
    for g, a in gaps[:5]:
        print(f"  gap {g:.0f} ms at {(a - lost_at) / 1000 - delay:+.2f} s from the loss on air", file=sys.stderr)
    floor_got = [a for a in arrivals(floor_csv) if a >= back_at + 1000]
    floor_gaps = sorted((b - a for a, b in zip(floor_got, floor_got[1:])), reverse=True)[:3]
    print(f"  longest gaps at the floor receiver after the return: {[round(g) for g in floor_gaps]} ms", file=sys.stderr)
    after = lags(out_csv, back_at + delay * 1000 + 3000)
    # The source started again with a strip of its own: its floor is measured anew.
    floor_after = lags(floor_csv, back_at + 3000)
    floor = statistics.median(floor_after) if floor_after else float("nan")
    lag_after = statistics.median(after) - floor if after else float("nan")
    print(f"outage {kind} d={delay}: input stopped 30 s; longest gap between pictures {gap:.0f} ms "
          f"({gap / PERIOD_MS:.1f} periods); lag after the return {lag_after / 1000:.3f} s "
          f"(floor {floor:.0f} ms; program {st.get('delay', {}).get('measured_seconds')}); "
          f"input losses counted {st.get('input', {}).get('losses')}; "
          f"{stripless(out_csv)} pictures without a readable strip")
    shutil.rmtree(r.home, ignore_errors=True)
    return True


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    runs = (sys.argv[3] if len(sys.argv) > 3 else "udp5,udp10,srt5,srt10,udp5gop3,udp5auto,outage").split(",")
    received = True
    for name in runs:
        if name == "outage":
            received = outage(build, "udp", seconds) and received
            continue
        kind = name[:3]
        rest = name[3:]
        automatic = rest.endswith("auto")
        rest = rest.removesuffix("auto")
        gop = 1.0
        if "gop" in rest:
            rest, _, g = rest.partition("gop")
            gop = float(g)
        received = steady(build, kind, float(rest), seconds, gop, automatic) and received
    return 0 if received else 1


if __name__ == "__main__":
    sys.exit(main())
