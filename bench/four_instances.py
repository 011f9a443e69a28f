#!/usr/bin/env python3
"""Four instances on one machine, as the operator runs them.

Four processes of the program (instances 1 to 4) run under one Xvfb screen in a private home,
set up with kestrava-reg: each records its own built-in test pattern (720p29.97, encoded into
its delay buffer), plays it back 5 s behind (the automatic play after START), with both
previews showing pictures and the VU meters running. Every second the benchmark reads each
instance's API status (dropped frames of the player and of both previews, the measured delay,
the player's position and the pictures each preview painted) and the CPU time of each process
from /proc, and the machine's CPU from /proc/stat. A sample whose status cannot be read, that
has no measured delay (no picture going out), or whose position or painted counts did not
advance since the sample before is a miss.

It prints, after a warm-up: per instance the CPU seconds per second (mean, max), the frames the
player and each preview dropped over the run, and the measured delay (min, max, share within
one frame period of 5 s); the machine's total CPU (mean, p95, max, in % of all cores) and its
load average. Goal: no picture dropped by any player, no miss, every sample's measured delay
within one frame period of 5 s, machine CPU below 85 %. It exits 1 when the goal is not met.

    bench/four_instances.py <build folder> [seconds, default 600] [--instances N] [--mode grade|monitor]
                            [--size WxH] [--warmup S] [--noise] [--input pattern|udp] [--stream]
                            [--offscreen] [--source-size WxH] [--copy] [--previews 1|0]

--input udp feeds each instance the ffmpeg command's own 720p29.97 H.264 over UDP (stored as it
comes, no encoding) instead of the test pattern; --stream also streams each delayed output over
UDP (libx264 ultrafast, 4 Mbit/s) to a port nobody reads; --offscreen runs without an X server.
--source-size sets the UDP source's picture size (default 1280x720); --copy streams each output
with the codec "copy" (implies --stream) and adds the copying goal: the instances together at
most 40 % of two cores (0.8 CPU s/s); --previews 0 stores previews_enabled 0 (the previews'
painted counts are then not expected to move).

Run it at normal priority (not under nice): it measures what the product does with the machine.
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

KEY = r"HKCU\Software\Orvinal\KESTRAVA-2027"
PERIOD = 1001 / 30000
DELAY = 5.0
DEVICE_XML = """<?xml version="1.0" encoding="UTF-8"?>
<KestravaLiveDevice version="1">
  <video device="Test Pattern" params="" line="{line}" format="1" width="1280" height="720" rate="29.97002997" interlaced="false"/>
  <audio device="Test Pattern" params="" line="1 kHz tone" channels="2"/>
</KestravaLiveDevice>
"""


TAKEN = set()


def free_port():
    """A port for a listener the program opens itself (its API from its settings, a UDP input
    from its URL), so the port is picked here: outside the kernel's ephemeral range (a port
    bound to 0 and released is the next one any outgoing connection gets), at random, free of
    every TCP and UDP socket now and not given out before in this run."""
    low, high = 32768, 60999
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
    except (OSError, ValueError):
        pass
    used = set(TAKEN)
    for table in ("tcp", "tcp6", "udp", "udp6"):
        try:
            with open(f"/proc/net/{table}") as f:
                next(f)
                used.update(int(line.split()[1].rsplit(":", 1)[1], 16) for line in f)
        except OSError:
            pass
    for _ in range(1000):
        port = random.randint(10000, 65535)
        if not low <= port <= high and port not in used:
            TAKEN.add(port)
            return port
    raise RuntimeError("no free port outside the ephemeral range")


def free_display():
    n = 80
    while os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
        n += 1
    return n


def machine_times():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return sum(v[:8]), idle


def process_cpu(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return None


def pct(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, max(0, int(round(p / 100 * (len(values) - 1)))))]


def moving_values(s, previews=True):
    """What must advance between two samples of an instance whose output moves: the player's
    position and, with the previews on, the pictures each preview painted (None where the
    status lacks one)."""
    def number(v):
        return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None
    moving = {"player position": number(s.get("player", {}).get("position"))}
    if previews:
        p = s.get("previews", {})
        moving["preview in painted"] = number(p.get("in", {}).get("painted"))
        moving["preview out painted"] = number(p.get("out", {}).get("painted"))
    return moving


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.realpath(args.build)
        self.home = tempfile.mkdtemp(prefix="kv_four_")
        self.env = dict(os.environ)
        for v in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
            path = os.path.join(self.home, v)
            os.makedirs(path, mode=0o700)
            self.env[v] = path
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env["KV_TEST_NO_SPLASH_WAIT"] = "1"
        self.procs = []
        self.instances = list(range(1, args.instances + 1))
        self.ports = {n: free_port() for n in self.instances}
        self.udp_ports = {n: free_port() for n in self.instances}
        self.pids = {}

    def reg(self, key, name, value):
        subprocess.run([os.path.join(self.build, "config", "kestrava-reg"), "add", key, "/v", name, "/d", value, "/f"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)

    def configure(self):
        self.reg(KEY, "visualizacao_padrao", self.args.mode)
        self.reg(KEY, "verifica_atualizacao", "0")
        folder = os.path.join(self.env["XDG_DATA_HOME"], "Orvinal", "KeSTRAVA-2027")
        os.makedirs(folder, exist_ok=True)
        for n in self.instances:
            key = KEY if n == 1 else KEY + rf"\Instancia{n}"
            if self.args.input == "udp":
                self.reg(key, "input_source", "1")
                self.reg(key, "input_url", f"udp://127.0.0.1:{self.udp_ports[n]}")
            if self.args.stream:
                self.reg(key, "StreamingTx_stream_url", f"udp://127.0.0.1:{free_port()}?pkt_size=1316")
                self.reg(key, "StreamingTx_codec_config",
                         "format='mpegts' protocol='udp://' video::codec='copy' audio::codec='copy'" if self.args.copy else
                         "format='mpegts' protocol='udp://' video::codec='libx264' video::preset='ultrafast' "
                         "video::tune='zerolatency' video::g='30' video::b='4M' video::video_size='1280x720' "
                         "audio::codec='aac' audio::b='128K'")
            self.reg(key, "previews_enabled", self.args.previews)
            for name, value in (("instancia_configurada", "1"),
                                ("input_source", "1" if self.args.input == "udp" else "0"), ("video_format_out", "22"),
                                ("api_habilitada", "-1"), ("api_porta", str(self.ports[n])), ("monitor_index", "0"),
                                ("delay_default", "5,00"), ("auto_load", "0"), ("clear_storage", "0")):
                self.reg(key, name, value)
            name = "Kestrava_Device.xml" if n == 1 else f"Kestrava_Device{n}.xml"
            with open(os.path.join(folder, name), "w") as f:
                f.write(DEVICE_XML.format(line="Bars + noise" if self.args.noise else "Bars"))

    def start_sources(self):
        for n in self.instances:
            cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
                   "-f", "lavfi", "-i", f"testsrc2=size={self.args.source_size}:rate=30000/1001",
                   "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                   "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30",
                   "-b:v", "6M" if int(self.args.source_size.split("x")[1]) >= 1080 else "3M",
                   "-c:a", "aac", "-b:a", "128k", "-f", "mpegts", f"udp://127.0.0.1:{self.udp_ports[n]}?pkt_size=1316"]
            self.procs.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL))

    def start_x(self):
        if self.args.offscreen:
            self.env["QT_QPA_PLATFORM"] = "offscreen"
            self.xvfb = None
            return
        self.display = free_display()
        x = subprocess.Popen(["Xvfb", f":{self.display}", "-screen", "0", f"{self.args.size}x24", "-nolisten", "tcp"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(x)
        self.xvfb = x
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{self.display}"):
                break
            time.sleep(0.05)
        self.env["DISPLAY"] = f":{self.display}"

    def api(self, n, method, path):
        token_file = os.path.join(self.env["XDG_CONFIG_HOME"], "Orvinal", f"api-token-{n}")
        token = open(token_file).read().strip()
        req = urllib.request.Request(f"http://127.0.0.1:{self.ports[n]}{path}", method=method,
                                     data=b"" if method == "POST" else None,
                                     headers={"Authorization": "Bearer " + token})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"{}")

    def status(self, n):
        s = self.api(n, "GET", "/api/v1/status")
        return s.get("status", s)

    def start_instances(self):
        for n in self.instances:
            log = open(os.path.join(self.home, f"instance{n}.log"), "w")
            p = subprocess.Popen([os.path.join(self.build, "app", "kestrava"), f"/instancia:{n}"], env=self.env,
                                 stdout=log, stderr=subprocess.STDOUT)
            self.procs.append(p)
            self.pids[n] = p.pid
            token_file = os.path.join(self.env["XDG_CONFIG_HOME"], "Orvinal", f"api-token-{n}")
            for _ in range(600):
                try:
                    if os.path.exists(token_file) and "recording" in self.status(n):
                        break
                except Exception:
                    pass
                time.sleep(0.1)
            else:
                raise RuntimeError(f"instance {n} did not come up (see {log.name})")
        for n in self.instances:
            r = self.api(n, "POST", "/api/v1/recording/start")
            print(f"  instance {n}: START {r.get('ok')} {r.get('error', '')}", file=sys.stderr)
        if self.args.stream:
            time.sleep(DELAY + 3)
            for n in self.instances:
                r = self.api(n, "POST", "/api/v1/stream/start")
                print(f"  instance {n}: stream {r.get('ok')} {r.get('error', '')}", file=sys.stderr)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()

    def run(self):
        self.configure()
        self.start_x()
        if self.args.input == "udp":
            self.start_sources()
        self.start_instances()
        # The automatic play comes once the delay has passed; then let the players settle.
        time.sleep(self.args.warmup)
        dropped0 = {n: self.status(n).get("dropped_frames", {}) for n in self.instances}
        cpu_prev = {n: process_cpu(self.pids[n]) for n in self.instances}
        x_prev = process_cpu(self.xvfb.pid) if self.xvfb else None
        total_prev, idle_prev = machine_times()
        t_prev = time.monotonic()
        # Per instance: the delays read, and every sample that is not a measurement of a moving
        # output (a failed status read, no measured delay, a player position or a preview's
        # painted count that did not advance since the sample before).
        samples = {n: {"cpu": [], "delay": [], "misses": {}, "samples": 0} for n in self.instances}
        last = {n: None for n in self.instances}
        machine, xcpu, loads = [], [], []
        end = t_prev + self.args.seconds
        while time.monotonic() < end:
            time.sleep(1.0)
            now = time.monotonic()
            dt = now - t_prev
            total, idle = machine_times()
            if total > total_prev:
                machine.append(100.0 * (1 - (idle - idle_prev) / (total - total_prev)))
            total_prev, idle_prev = total, idle
            xc = process_cpu(self.xvfb.pid) if self.xvfb else None
            if xc is not None and x_prev is not None:
                xcpu.append((xc - x_prev) / dt)
            x_prev = xc
            loads.append(os.getloadavg()[0])
            for n in self.instances:
                c = process_cpu(self.pids[n])
                if c is not None and cpu_prev[n] is not None:
                    samples[n]["cpu"].append((c - cpu_prev[n]) / dt)
                cpu_prev[n] = c
                samples[n]["samples"] += 1
                misses = samples[n]["misses"]
                try:
                    s = self.status(n)
                except Exception:
                    misses["status unread"] = misses.get("status unread", 0) + 1
                    last[n] = None
                    continue
                v = s.get("delay", {}).get("measured_seconds")
                if isinstance(v, (int, float)) and not isinstance(v, bool):
                    samples[n]["delay"].append(v)
                else:
                    misses["no measured delay"] = misses.get("no measured delay", 0) + 1
                moving = moving_values(s, self.args.previews != "0")
                if last[n] is not None:
                    for what, value in moving.items():
                        before = last[n].get(what)
                        if value is None or before is None or value <= before:
                            key = f"{what} still"
                            misses[key] = misses.get(key, 0) + 1
                last[n] = moving
            t_prev = now
        dropped1 = {n: self.status(n).get("dropped_frames", {}) for n in self.instances}
        self.report(samples, machine, xcpu, loads, dropped0, dropped1)

    def report(self, samples, machine, xcpu, loads, d0, d1):
        a = self.args
        source = (f"UDP H.264 {a.source_size} 29.97 stored as it comes" if a.input == "udp" else
                  f"test pattern 720p29.97 ({'noise' if a.noise else 'bars'}) encoded")
        print(f"four_instances: {len(self.instances)} instances, {a.mode} mode, "
              f"{'offscreen' if a.offscreen else 'Xvfb ' + a.size}, {source}, delay {DELAY:.0f} s"
              f"{', streaming (copy)' if a.copy else ', streaming' if a.stream else ''}, previews_enabled {a.previews}, "
              f"{a.seconds} s after {a.warmup} s warm-up")
        goal_ok = True
        for n in self.instances:
            s = samples[n]
            cpu = s["cpu"]
            delays = s["delay"]
            # A counter the status does not report is not a zero: it fails the run.
            drops = {q: (int(d1[n][q] - d0[n][q]) if isinstance(d1[n].get(q), (int, float))
                         and isinstance(d0[n].get(q), (int, float)) else None)
                     for q in ("player", "preview_in", "preview_out")}
            within = sum(1 for d in delays if abs(d - DELAY) <= PERIOD)
            # The share counts every sample: a missed reading is not within one frame.
            share = 100.0 * within / s["samples"] if s["samples"] else 0.0
            misses = s["misses"]
            missed = ", ".join(f"{k} {v}" for k, v in sorted(misses.items())) or "none"
            print(f"  instance {n}: CPU {sum(cpu) / max(1, len(cpu)):.3f} s/s (max {max(cpu, default=0):.3f}); "
                  f"dropped player {drops['player']}, preview in {drops['preview_in']}, preview out {drops['preview_out']}; "
                  f"delay min {min(delays, default=float('nan')):.3f} max {max(delays, default=float('nan')):.3f} s, "
                  f"{share:.1f} % within one frame of {DELAY:.0f} s ({len(delays)} readings of {s['samples']} samples); "
                  f"missed: {missed}")
            goal_ok = (goal_ok and drops["player"] == 0 and s["samples"] > 0 and not misses
                       and within == s["samples"])
        mean = sum(machine) / max(1, len(machine))
        print(f"  machine CPU: mean {mean:.1f} %, p95 {pct(machine, 95):.1f} %, max {max(machine, default=0):.1f} % "
              f"of {os.cpu_count()} cores; Xvfb {sum(xcpu) / max(1, len(xcpu)):.3f} s/s; "
              f"load average mean {sum(loads) / max(1, len(loads)):.2f}, max {max(loads, default=0):.2f}")
        goal_ok = goal_ok and bool(machine) and mean < 85.0
        print(f"  goal (no player drop, every sample a measured delay within one frame with the player"
              f"{' and both previews' if a.previews != '0' else ''} moving, machine CPU < 85 %): "
              f"{'met' if goal_ok else 'NOT met'}")
        if a.copy:
            together = sum(sum(samples[n]["cpu"]) / max(1, len(samples[n]["cpu"])) for n in self.instances)
            copy_ok = bool(machine) and together <= 0.8
            print(f"  copying goal (the instances together at most 40 % of two cores, 0.8 CPU s/s): "
                  f"{together:.3f} CPU s/s, {'met' if copy_ok else 'NOT met'}")
            goal_ok = goal_ok and copy_ok
        self.goal_ok = goal_ok


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build")
    p.add_argument("seconds", nargs="?", type=int, default=600)
    p.add_argument("--instances", type=int, default=4)
    p.add_argument("--mode", default="grade", choices=["grade", "monitor"])
    p.add_argument("--size", default="1920x1080")
    p.add_argument("--warmup", type=int, default=15)
    p.add_argument("--noise", action="store_true", help="the pattern's noise line (camera-like cost to encode)")
    p.add_argument("--input", default="pattern", choices=["pattern", "udp"])
    p.add_argument("--stream", action="store_true")
    p.add_argument("--offscreen", action="store_true")
    p.add_argument("--source-size", default="1280x720", help="the UDP source's picture size")
    p.add_argument("--copy", action="store_true", help="stream each output with the codec copy (implies --stream)")
    p.add_argument("--previews", default="1", choices=["1", "0"], help="the stored previews_enabled")
    p.add_argument("--keep", action="store_true", help="keep the private home (logs) after the run")
    args = p.parse_args()
    if args.copy:
        args.stream = True
    b = Bench(args)
    try:
        b.run()
    finally:
        b.stop()
        if not args.keep:
            shutil.rmtree(b.home, ignore_errors=True)
        else:
            print(f"  home kept: {b.home}", file=sys.stderr)
    return 0 if getattr(b, "goal_ok", False) else 1


if __name__ == "__main__":
    sys.exit(main())
