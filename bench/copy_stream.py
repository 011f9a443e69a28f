#!/usr/bin/env python3
"""The cost and the lag of a copied stream, from the outside, beside a GStreamer queue.

The ffmpeg time-strip source of outside_delay.py (720p29.97 H.264 + AAC in MPEG-TS over UDP)
goes to three places at once: the program, a receiver directly (the chain floor), and a
GStreamer pipeline that holds the same UDP stream in a 5 s queue and sends it on to a third
receiver. The program runs as its own process, set up with kestrava-reg and driven through its
remote API; it streams the delayed output with video::codec='copy' and audio::codec='copy'
over UDP to a second receiver. Receivers are build/bench/strip_receiver.

A run measures, over a steady stretch: the CPU seconds per media second of the program and of
the queue (from /proc), and each receiver's lag minus the floor (p50, ms). Then, with the
stream running on, it takes a Fade and a ByPass through the API and an input loss of 5 s,
and counts the decoder's complaints at both receivers over the whole run. It prints one line
per setting of previews_enabled (1, then 0) and exits 1 when a receiver got nothing. With
--headless the program runs without its window (kestrava --headless), as a station that only
streams would.

    bench/copy_stream.py [--headless] <build folder> [steady seconds, default 30] [delay, default 5] [previews, default 1,0]
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from outside_delay import PERIOD_MS, Run, free_port, pct, stripless  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU seconds of a process and its waited-for children so far."""
    try:
        fields = open(f"/proc/{pid}/stat").read().rpartition(")")[2].split()
    except OSError:
        return float("nan")
    # utime, stime, cutime, cstime are fields 14 to 17 (1-based); after the name, 12 to 15.
    return sum(int(v) for v in fields[11:15]) / CLK_TCK


class CopyRun(Run):
    def __init__(self, build, delay, seconds, previews, headless):
        super().__init__(build, "udp", delay, seconds, 1.0, settings={"previews_enabled": previews})
        self.program_args = ("--headless",) if headless else ()
        self.queue_in = free_port()
        self.queue_out = free_port()
        self.extra_udp_ports = (self.queue_in,)

    def configure(self):
        super().configure()
        self.reg("StreamingTx_codec_config",
                 "format='mpegts' protocol='udp://' video::codec='copy' audio::codec='copy'")

    def go(self):
        got = super().go()
        self.stream_started_at = time.time() * 1000
        return got

    def start_queue(self):
        delay_ns = int(self.delay * 1e9)
        cmd = ["gst-launch-1.0", "-q", "udpsrc", f"port={self.queue_in}", "address=127.0.0.1",
               "buffer-size=4000000", "!", "queue", "max-size-buffers=0", "max-size-bytes=0",
               f"max-size-time={delay_ns + 2_000_000_000}", f"min-threshold-time={delay_ns}", "!",
               "udpsink", "host=127.0.0.1", f"port={self.queue_out}", "sync=false", "async=false"]
        self.queue = subprocess.Popen(cmd, env=self.env, stdin=subprocess.DEVNULL)
        self.procs.append(self.queue)


def errors_of(csv):
    """The decoder's complaints at a receiver: how many, and when (ms since the epoch)."""
    try:
        lines = open(csv + ".errors").read().split()
        return int(lines[0]), [float(v) for v in lines[1:]]
    except (OSError, ValueError, IndexError):
        return None, []


def one(build, delay, seconds, previews, headless):
    r = CopyRun(build, delay, seconds, previews, headless)
    edits = 45
    total = seconds + edits + 20
    try:
        r.start_queue()
        floor_rx, floor_csv, out_rx, out_csv = r.go()
        queue_rx, queue_csv = r.start_receiver(r.queue_out, total, "queue")
        time.sleep(delay + 3)
        p0, q0, t0 = cpu_seconds(r.program.pid), cpu_seconds(r.queue.pid), time.time()
        steady_from = t0 * 1000
        time.sleep(seconds)
        p1, q1, t1 = cpu_seconds(r.program.pid), cpu_seconds(r.queue.pid), time.time()
        steady_to = t1 * 1000
        # The edits, while the copy goes on: a Fade and a ByPass of the last 3 s recorded, then
        # an input loss of 5 s; each reaches the air the delay later.
        events = {"stream start": r.stream_started_at}
        print(f"  Fade: {r.api('POST', '/api/v1/skips', {'last': 3, 'action': 'Fade'}).get('ok')}", file=sys.stderr)
        events["Fade on air"] = time.time() * 1000 + delay * 1000
        time.sleep(12)
        print(f"  ByPass: {r.api('POST', '/api/v1/skips', {'last': 3, 'action': 'ByPass'}).get('ok')}", file=sys.stderr)
        events["ByPass on air"] = time.time() * 1000 + delay * 1000
        time.sleep(12)
        r.source.send_signal(signal.SIGTERM)
        r.source.wait(5)
        r.procs.remove(r.source)
        events["loss on air"] = time.time() * 1000 + delay * 1000
        time.sleep(5)
        r.start_source()
        events["return on air"] = time.time() * 1000 + delay * 1000
        time.sleep(delay + 12)
    finally:
        r.stop()

    def window(csv):
        out = []
        for line in open(csv):
            at, _, strip = line.strip().partition(",")
            if strip and steady_from <= float(at) <= steady_to:
                out.append(float(at) - int(strip))
        return out

    out_errors, out_error_times = errors_of(out_csv)
    queue_errors, _ = errors_of(queue_csv)
    for at in out_error_times[:20]:
        name, when = min(events.items(), key=lambda e: abs(at - e[1]))
        print(f"  decoder complaint at the program's receiver {(at - when) / 1000:+.2f} s from {name}", file=sys.stderr)
    floor_l, out_l, queue_l = window(floor_csv), window(out_csv), window(queue_csv)
    if not floor_l or not out_l or not queue_l:
        print(f"previews_enabled={previews}: a receiver got nothing in the steady stretch "
              f"(floor {len(floor_l)}, program {len(out_l)}, queue {len(queue_l)}; see {r.home})")
        return False
    floor = statistics.median(floor_l)
    media = t1 - t0
    prog_cpu = (p1 - p0) / media
    queue_cpu = (q1 - q0) / media
    out50 = pct([l - floor for l in out_l], 50)
    queue50 = pct([l - floor for l in queue_l], 50)
    print(f"previews_enabled={previews} d={delay}{' headless' if headless else ''}: program {prog_cpu:.3f} CPU s/s, GStreamer queue {queue_cpu:.3f} CPU s/s; "
          f"lag over the floor p50: program {out50 - delay * 1000:+.0f} ms, queue {queue50 - delay * 1000:+.0f} ms "
          f"(difference {out50 - queue50:+.0f} ms, one period {PERIOD_MS:.1f} ms); "
          f"decoder complaints over the run with a Fade, a ByPass and an input loss: program {out_errors}, "
          f"queue {queue_errors}; pictures without a readable strip {stripless(out_csv)} "
          f"(black included) of {sum(1 for _ in open(out_csv))}")
    shutil.rmtree(r.home, ignore_errors=True)
    return True


def main():
    args = sys.argv[1:]
    headless = "--headless" in args
    args = [a for a in args if a != "--headless"]
    if not args:
        print(__doc__)
        return 2
    build = os.path.abspath(args[0])
    seconds = int(args[1]) if len(args) > 1 else 30
    delay = float(args[2]) if len(args) > 2 else 5.0
    received = True
    for previews in (args[3] if len(args) > 3 else "1,0").split(","):
        received = one(build, delay, seconds, previews, headless) and received
    return 0 if received else 1


if __name__ == "__main__":
    sys.exit(main())
