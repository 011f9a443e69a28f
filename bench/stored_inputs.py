#!/usr/bin/env python3
"""Compressed inputs stored as they come, over UDP, RTMP and RTSP, from the outside.

The ffmpeg command encodes one 720p29.97 H.264 + AAC stream with its own time strip (as in
outside_delay.py) and sends it, in MPEG-TS over UDP, to three places at once: the program's
input path, a receiver directly (the chain floor) and a file (the source's own packets). The
program's input path is, per run:

  udp   the program reads the MPEG-TS itself;
  rtmp  an ffmpeg relay (-c copy, FLV, listening) that the program calls over RTMP; the floor
        receiver reads a second relay alike, fed by the floor's copy of the source, since the
        relay's interleaving of sound and pictures holds pictures back before the program;
  rtsp  GStreamer's RTSP server relaying it (RTP), which the program calls over RTSP; the floor
        receiver then reads the same RTSP server, so the run is measured against its own floor.

The program runs as its own process in a private home, set up with kestrava-reg and driven
only through its API (START, GO TO, stream start); it streams the delayed output over UDP to a
second receiver (build/bench/strip_receiver). Per run it prints the program's CPU seconds per
media second over the measured window (from /proc), the receiver's lag minus the delay minus the
floor (p50, ms), the status field input.stored_as_it_comes, and how many of the buffer's coded
video slices equal the source's, byte for byte and in order (read with the ffmpeg command from
the buffer's segments and from the source's file; a slice lost on the way counts as unequal).

Goals: RTMP and RTSP within 10 % of the UDP run's CPU, their excess within one frame period of
the UDP run's, every buffer slice equal to the source's. It exits 1 when a run's receiver got
nothing or a goal is missed.

    bench/stored_inputs.py <build folder> [seconds per run, default 60] [runs, default udp,rtmp,rtsp]
"""

import glob
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import four_instances as fi  # noqa: E402
import outside_delay as od  # noqa: E402

DELAY = 5.0
RTSP_SERVER = r"""
import sys
import gi
gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
udp_port, rtsp_port = sys.argv[1], sys.argv[2]
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(rtsp_port)
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(
    f'( udpsrc address=127.0.0.1 port={udp_port} buffer-size=4000000 caps="video/mpegts,systemstream=(boolean)true" '
    '! tsdemux name=d latency=0 d. ! queue ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 '
    'd. ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )')
factory.set_shared(True)
server.get_mount_points().add_factory("/live", factory)
server.attach(None)
print("ready", flush=True)
GLib.MainLoop().run()
"""


def free_port(kind=socket.SOCK_DGRAM):
    return od.free_port(kind)


def wait_listening(port, seconds):
    """Whether a TCP socket of this machine listens on `port` within `seconds`, read from /proc
    so that the single client a listening relay takes is not used up by the check."""
    end = time.time() + seconds
    while time.time() < end:
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                lines = open(table).read().splitlines()[1:]
            except OSError:
                continue
            for line in lines:
                cols = line.split()
                if len(cols) > 3 and int(cols[1].rsplit(":", 1)[1], 16) == port and cols[3] == "0A":
                    return True
        time.sleep(0.2)
    return False


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def slices(path):
    """The coded slices (H.264 NAL types 1 to 5) of the video of a transport stream, in order."""
    raw = path + ".h264"
    # The buffer's timestamps are its time line's, which a raw stream does not carry: the
    # muxer's complaints about them are not shown.
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "fatal", "-y", "-i", path, "-map", "0:v:0", "-c", "copy",
                    "-f", "h264", raw], check=False)
    if not os.path.exists(raw):
        return []
    data = open(raw, "rb").read()
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    out = []
    for i, s in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        while end > s and data[end - 1] == 0:
            end -= 1
        if end > s and 1 <= (data[s] & 0x1F) <= 5:
            out.append(data[s:end])
    return out


class StoredRun(od.Run):
    def __init__(self, build, route, seconds):
        super().__init__(build, "udp", DELAY, seconds, 1.0)
        self.route = route
        # Outside the ephemeral range: a port bound to 0 and let go is the next one any
        # outgoing connection of the machine gets.
        self.relay_port = fi.free_port()
        self.floor_relay_port = fi.free_port()
        self.source_file = os.path.join(self.home, "source.ts")

    def configure(self):
        super().configure()
        if self.route == "rtmp":
            self.reg("input_url", f"rtmp://127.0.0.1:{self.relay_port}/live/feed")
        elif self.route == "rtsp":
            self.reg("input_url", f"rtsp://127.0.0.1:{self.relay_port}/live")

    def start_source(self):
        # The program's path, the floor, and the source's packets into a file.
        w0 = int(time.time() * 1000) % 4294967296
        bit = f"mod(floor(mod({w0}+floor(T*1000+0.5),4294967296)/pow(2,floor(X/16))),2)"
        inputs, before = self.source_inputs()
        graph = (f"{before};color=c=black:size=512x32:rate=30000/1001,format=gray,"
                 f"geq=lum='if(lt(Y,16),16+219*{bit},235-219*{bit})'[s];"
                 f"[p][s]overlay=0:0:shortest=1,format=yuv420p[v]")
        ts = "f=mpegts:omit_video_pes_length=0"
        outputs = [f"[{ts}]udp://127.0.0.1:{self.in_port}?pkt_size=1316",
                   f"[{ts}]udp://127.0.0.1:{self.floor_port}?pkt_size=1316",
                   f"[f=mpegts]{self.source_file}"]
        cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", *inputs,
               "-filter_complex", graph, "-map", "[v]", "-map", "[a]",
               "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "30", "-b:v", "3M",
               "-c:a", "aac", "-b:a", "128k", "-f", "tee", "|".join(outputs)]
        self.source = subprocess.Popen(cmd, env=self.env, stdin=subprocess.DEVNULL)
        self.procs.append(self.source)

    def start_rtmp_relay(self, udp_port, rtmp_port):
        # ffmpeg's RTMP server takes one client and ends with it (or with anything else that
        # connects and goes): it is started again until the run ends.
        relay = (f"ffmpeg -hide_banner -loglevel error -fflags nobuffer "
                 f"-i 'udp://127.0.0.1:{udp_port}?fifo_size=1000000&overrun_nonfatal=1' "
                 f"-c copy -f flv -listen 1 rtmp://127.0.0.1:{rtmp_port}/live/feed")
        self.procs.append(subprocess.Popen(["bash", "-c", f'trap "kill 0" TERM; while :; do {relay} & wait $!; done'],
                                           env=self.env, stdin=subprocess.DEVNULL, start_new_session=True))

    def start_relay(self):
        if self.route == "rtmp":
            self.start_rtmp_relay(self.in_port, self.relay_port)
            # The floor goes through a relay of its own, alike: the relay's interleaving of
            # sound and pictures holds pictures back before they reach anybody.
            self.start_rtmp_relay(self.floor_port, self.floor_relay_port)
        elif self.route == "rtsp":
            # Debian's own Python, where python3-gi puts GStreamer's bindings.
            python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
            p = subprocess.Popen([python, "-c", RTSP_SERVER, str(self.in_port), str(self.relay_port)],
                                 env=self.env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
            self.procs.append(p)
            if p.stdout.readline().strip() != "ready":
                raise RuntimeError("GStreamer's RTSP server did not start (gir1.2-gst-rtsp-server-1.0?)")

    def go(self):
        self.configure()
        warm = self.delay + 6
        # The relays and the source first: the program calls the relay, and backs off while
        # nothing answers.
        self.start_relay()
        self.start_source()
        if self.route == "rtmp" and not (wait_listening(self.relay_port, 30) and wait_listening(self.floor_relay_port, 30)):
            raise RuntimeError("the RTMP relays do not listen")
        self.start_program()
        if self.route == "rtsp":
            # The floor is the same RTSP server the program reads.
            floor_rx, floor_csv = self.start_url_receiver(f"rtsp://127.0.0.1:{self.relay_port}/live", warm + self.seconds + 60)
        elif self.route == "rtmp":
            floor_rx, floor_csv = self.start_url_receiver(f"rtmp://127.0.0.1:{self.floor_relay_port}/live/feed",
                                                          warm + self.seconds + 60)
        else:
            floor_rx, floor_csv = self.start_receiver(self.floor_port, warm + self.seconds + 60, "floor")
        time.sleep(2)
        print(f"  START: {self.api('POST', '/api/v1/recording/start').get('ok')}", file=sys.stderr)
        # Recording begins with the source's first pictures: the delay is set once the buffer
        # holds more than it.
        end = time.time() + 30
        while time.time() < end and self.available() < warm - 1:
            time.sleep(0.5)
        if self.available() < self.delay:
            raise RuntimeError(f"the buffer holds {self.available():.1f} s after 30 s (see {self.home}/program.log)")
        print(f"  GO TO: {self.api('POST', '/api/v1/transport/goto', {'delay': f'{self.delay:.2f}'.replace('.', ',')}).get('ok')}",
              file=sys.stderr)
        out_rx, out_csv = self.start_receiver(self.out_port, self.seconds + 40, "output")
        time.sleep(0.5)
        print(f"  stream: {self.api('POST', '/api/v1/stream/start').get('ok')}", file=sys.stderr)
        return floor_rx, floor_csv, out_rx, out_csv

    def available(self):
        try:
            s = self.api("GET", "/api/v1/status")
        except OSError:
            return 0.0
        v = s.get("status", s).get("buffer", {}).get("available_seconds")
        return v if isinstance(v, (int, float)) else 0.0

    def start_url_receiver(self, url, seconds):
        csv = os.path.join(self.home, "floor.csv")
        p = subprocess.Popen([os.path.join(self.build, "bench", "strip_receiver"), url, str(seconds), csv], env=self.env)
        self.procs.append(p)
        return p, csv

    def buffer_file(self):
        logs = glob.glob(os.path.join(self.home, "**", "*.sbe"), recursive=True)
        if not logs:
            return None
        segs = sorted(glob.glob(glob.escape(logs[0]) + ".*.ts"), key=lambda p: int(p.rsplit(".", 2)[1]))
        joined = os.path.join(self.home, "buffer.ts")
        with open(joined, "wb") as out:
            for s in segs:
                out.write(open(s, "rb").read())
        return joined


def run(build, route, seconds):
    r = StoredRun(build, route, seconds)
    result = None
    try:
        floor_rx, floor_csv, out_rx, out_csv = r.go()
        time.sleep(3)
        cpu0, t0 = cpu_seconds(r.program.pid), time.time()
        status = r.api("GET", "/api/v1/status")
        measured = r.measured_delays(seconds)
        cpu = (cpu_seconds(r.program.pid) - cpu0) / (time.time() - t0)
        status = r.api("GET", "/api/v1/status")
        stored_as_it_comes = status.get("status", status).get("input", {}).get("stored_as_it_comes")
        buffer = r.buffer_file()
    finally:
        r.stop()
    floor_lags = od.lags(floor_csv)
    out_lags = od.lags(out_csv)
    if not floor_lags or not out_lags:
        print(f"{route}: nothing with a strip at the {'floor receiver' if not floor_lags else 'receiver'} (see {r.home})")
        return None
    floor = statistics.median(floor_lags)
    excess = statistics.median([l - DELAY * 1000 - floor for l in out_lags])
    source = slices(r.source_file)
    stored = slices(buffer) if buffer else []
    stored = stored[:-3]  # the segment still being written may end inside a picture
    # Each stored slice is looked for in the source from where the last one was found: a
    # slice lost on the way (RTP over UDP on a busy machine) leaves a gap, not a mismatch of
    # everything after it. A slice encoded again matches nothing.
    equal = 0
    index = {}
    for i, sl in enumerate(source):
        index.setdefault(sl, []).append(i)
    at = -1
    for sl in stored:
        later = [i for i in index.get(sl, []) if i > at]
        if later:
            at = later[0]
            equal += 1
    result = {"cpu": cpu, "excess": excess, "floor": floor, "equal": equal, "stored": len(stored),
              "as_it_comes": stored_as_it_comes, "measured": statistics.median(measured) if measured else float("nan")}
    print(f"{route:4}  CPU {cpu:.3f} s/s  floor {floor:.0f} ms  excess p50 {excess:+.0f} ms  program {result['measured']:.3f} s"
          f"  stored_as_it_comes {stored_as_it_comes}  buffer slices equal to the source's {equal} of {len(stored)}")
    shutil.rmtree(r.home, ignore_errors=True)
    return result


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    routes = (sys.argv[3] if len(sys.argv) > 3 else "udp,rtmp,rtsp").split(",")
    results = {route: run(build, route, seconds) for route in routes}
    ok = all(results.values())
    base = results.get("udp")
    for route, r in results.items():
        if not r:
            continue
        if not r["as_it_comes"] or r["stored"] == 0 or r["equal"] != r["stored"]:
            print(f"{route}: not stored as it comes")
            ok = False
        if base and route != "udp":
            if r["cpu"] > base["cpu"] * 1.10:
                print(f"{route}: CPU {r['cpu']:.3f} s/s more than 10 % above UDP's {base['cpu']:.3f}")
                ok = False
            if abs(r["excess"] - base["excess"]) > od.PERIOD_MS:
                print(f"{route}: excess {r['excess']:+.0f} ms more than a frame period from UDP's {base['excess']:+.0f}")
                ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
