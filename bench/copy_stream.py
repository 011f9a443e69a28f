#!/usr/bin/env python3
"""The cost and the lag of a copied stream, from the outside, beside a GStreamer queue.

The flash-and-burst source of dump_rebuild.py (the time-strip source of outside_delay.py,
720p29.97 H.264 + AAC in MPEG-TS over UDP, flashing white once a second with a tone burst on the
right channel and a steady 1 kHz tone on the left) goes to four places at once: the program, a
receiver directly (the chain floor), a GStreamer pipeline that holds the same UDP stream in a
5 s queue and sends it on to a third receiver, and an ffmpeg that decodes its pictures and
throws them away (what one preview's decoding costs at the least). The program runs as its own process, set up with kestrava-reg and driven through its
remote API; it streams the delayed output with video::codec='copy' and audio::codec='copy'
over UDP to a second receiver. Receivers are build/bench/strip_receiver.

A run measures, over a steady stretch: the CPU seconds per media second of the program and of
the queue and of the decoding ffmpeg (from /proc), and each receiver's lag minus the floor (p50,
ms). Then, with the stream running on, it takes a Fade and a ByPass through the API and an
input loss of 5 s, and counts the decoder's complaints at both receivers over the whole run.
From what the program's receiver kept it also prints the lag window by window (p50 of each
5 s) and the left tone's frequency in the steady stretch, and the lip sync (burst onset less
the flash) there and over the edits, beside the source's own. It prints one line
per setting of previews_enabled (1, then 0) and exits 1 when a receiver got nothing. With
--headless the program runs without its window (kestrava --headless), as a station that only
streams would.

With --bframes the source's pictures are reordered (x264 with 3 B-frames, no zerolatency), as
most broadcast encoders send them. Every run also counts, away from the edits, the pictures the
receiver's decoder gives out with a display time not after the one before, and those older than
the one before.

KV_BENCH_DETAIL=1 also lists each flash over the edits with its burst, after the event on air before it.

    bench/copy_stream.py [--headless] [--bframes] <build folder> [steady seconds, default 30] [delay, default 5] [previews, default 1,0]
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dump_rebuild import Record, SyncRun, burst_of, lip_sync, sync_text, tone, tone_text  # noqa: E402
from outside_delay import PERIOD_MS, free_port, pct, stripless  # noqa: E402

LAG_WINDOW_MS = 5000
EDITS_S = 45  # from the Fade to the input's return on air, with the stream running on

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU seconds of a process and its waited-for children so far."""
    try:
        fields = open(f"/proc/{pid}/stat").read().rpartition(")")[2].split()
    except OSError:
        return float("nan")
    # utime, stime, cutime, cstime are fields 14 to 17 (1-based); after the name, 12 to 15.
    return sum(int(v) for v in fields[11:15]) / CLK_TCK


class CopyRun(SyncRun):
    def __init__(self, build, delay, seconds, previews, headless, bframes=False):
        # The output's sound in stereo, as the source's: the bursts are on the right channel, and
        # while the player rebuilds its delay the stream carries the output's stretched sound.
        super().__init__(build, "udp", delay, seconds, 1.0,
                         settings={"previews_enabled": previews, "audio_format_out": "1"})
        self.program_args = ("--headless",) if headless else ()
        if bframes:
            self.source_video_options = ("-bf", "3")
        # The receivers listen through the edits and a while past the input's return on air.
        self.seconds = seconds + EDITS_S + 2 * delay + 20
        self.queue_in = free_port()
        self.queue_out = free_port()
        self.decode_in = free_port()
        self.extra_udp_ports = (self.queue_in, self.decode_in)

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

    def start_decoder(self):
        # Decoded as the program decodes a preview's pictures up to 1080p: one thread.
        cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1",
               "-i", f"udp://127.0.0.1:{self.decode_in}?fifo_size=100000&overrun_nonfatal=1",
               "-map", "0:v", "-f", "null", "-"]
        self.decoder = subprocess.Popen(cmd, env=self.env, stdin=subprocess.DEVNULL)
        self.procs.append(self.decoder)


def errors_of(csv):
    """The decoder's complaints at a receiver: how many, and when (ms since the epoch)."""
    try:
        lines = open(csv + ".errors").read().split()
        return int(lines[0]), [float(v) for v in lines[1:]]
    except (OSError, ValueError, IndexError):
        return None, []


def one(build, delay, seconds, previews, headless, bframes=False):
    r = CopyRun(build, delay, seconds, previews, headless, bframes)
    try:
        r.start_queue()
        r.start_decoder()
        floor_rx, floor_csv, out_rx, out_csv = r.go()
        queue_rx, queue_csv = r.start_receiver(r.queue_out, r.seconds, "queue")
        time.sleep(delay + 3)
        p0, q0, d0, t0 = (cpu_seconds(r.program.pid), cpu_seconds(r.queue.pid), cpu_seconds(r.decoder.pid),
                          time.time())
        steady_from = t0 * 1000
        time.sleep(seconds)
        p1, q1, d1, t1 = (cpu_seconds(r.program.pid), cpu_seconds(r.queue.pid), cpu_seconds(r.decoder.pid),
                          time.time())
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
        events["end"] = time.time() * 1000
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
    decode_cpu = (d1 - d0) / media
    out50 = pct([l - floor for l in out_l], 50)
    queue50 = pct([l - floor for l in queue_l], 50)
    print(f"previews_enabled={previews} d={delay}{' headless' if headless else ''}: program {prog_cpu:.3f} CPU s/s, GStreamer queue {queue_cpu:.3f} CPU s/s; "
          f"lag over the floor p50: program {out50 - delay * 1000:+.0f} ms, queue {queue50 - delay * 1000:+.0f} ms "
          f"(difference {out50 - queue50:+.0f} ms, one period {PERIOD_MS:.1f} ms); "
          f"decoder complaints over the run with a Fade, a ByPass and an input loss: program {out_errors}, "
          f"queue {queue_errors}; pictures without a readable strip {stripless(out_csv)} "
          f"(black included) of {sum(1 for _ in open(out_csv))}")
    print(f"  ffmpeg decoding the source's pictures once: {decode_cpu:.3f} CPU s/s (the window's two previews "
          f"decode them twice: {2 * decode_cpu:.3f})")
    report_sync(r.home, events, steady_from, steady_to, delay, floor_csv, out_csv)
    report_order(os.path.join(r.home, "output"), events, delay)
    if not os.environ.get("KV_BENCH_KEEP"):
        shutil.rmtree(r.home, ignore_errors=True)
    return True


def stamp_wander(prefix, a, b):
    """How far the sound's time stamps (pts s, a to b) strayed from its samples' count, ms: the
    count from the stretch's first frame on, started again where the pts moved by more than
    10 ms (a jump, not a wander: strip_receiver's own bound). None without sound there."""
    worst, origin, count = None, None, 0
    for line in open(prefix + ".audio.csv"):
        _, pts, samples, rate, _ = line.strip().split(",")
        pts, samples, rate = float(pts), int(samples), int(rate)
        if not a <= pts <= b or rate <= 0:
            continue
        off = None if origin is None else pts - (origin + count / rate)
        if off is None or abs(off) > 0.010:
            origin, count = pts, 0
        else:
            worst = max(worst or 0.0, abs(off) * 1000)
        count += samples
    return worst


def report_sync(home, events, steady_from, steady_to, delay, floor_csv, out_csv):
    """At the program's receiver: the lag window by window in the steady stretch, and the left
    tone and the lip sync there; then the lip sync over the edits. The lag is read from the CSV
    files (arrival less strip, less the floor's median), which hold across the source's restart;
    the tone and the flashes are on the stream's time line. The Fade and the ByPass each take
    their span out of the delay (the output continues at OUT), so the edits' stretch has no
    steady delay to show, and its tone is spliced: only its lip sync is judged."""
    def lags(csv):
        out = []
        for line in open(csv):
            at, _, strip = line.strip().partition(",")
            if strip:
                out.append((float(at), float(at) - int(strip)))
        return out

    floor_lags = [lag for at, lag in lags(floor_csv) if steady_from <= at <= steady_to]
    if not floor_lags:
        print("  no floor in the steady stretch")
        return
    floor_ms = statistics.median(floor_lags)
    windows = []
    out_lags = lags(out_csv)
    start = steady_from
    while start + LAG_WINDOW_MS <= steady_to:
        got = [lag for at, lag in out_lags if start <= at < start + LAG_WINDOW_MS]
        if got:
            windows.append(statistics.median(got) - floor_ms - delay * 1000)
        start += LAG_WINDOW_MS
    lag_text = (f"{min(windows):+.0f} to {max(windows):+.0f} ms over {len(windows)} windows" if windows
                else "no whole window")
    print(f"  steady: lag over the floor less the delay, p50 of each {LAG_WINDOW_MS // 1000} s: {lag_text}")
    try:
        floor, out = Record(os.path.join(home, "floor")), Record(os.path.join(home, "output"))
    except (OSError, ValueError) as e:
        print(f"  no sound and lip sync record ({e})")
        return
    print(f"  steady: left tone {tone_text(tone(out.crossings, out.pts(steady_from), out.pts(steady_to)))}; "
          f"lip sync {sync_text(*lip_sync(out, steady_from, steady_to))}")
    for name, rec, prefix in (("program", out, "output"), ("source", floor, "floor")):
        wander = stamp_wander(os.path.join(home, prefix), rec.pts(steady_from), rec.pts(steady_to))
        print(f"  steady: the {name}'s sound time stamps against its samples: "
              f"{'no sound' if wander is None else f'at most {wander:.2f} ms off'}")
    edits_from = steady_to
    print(f"  over the Fade, the ByPass, the input loss and its return: lip sync "
          f"{sync_text(*lip_sync(out, edits_from, events['end']))}")
    if os.environ.get("KV_BENCH_DETAIL"):
        print_flashes(out, edits_from, events)
    print(f"  the source's own lip sync at the floor before its restart: {sync_text(*lip_sync(floor, b_ms=events['loss on air'] - 1000 * delay))}")


def print_flashes(rec, from_ms, events):
    """Each flash over the edits with its burst (or none within 0.3 s), placed after the last
    event that reached the air before it: where a splice puts sound and picture apart."""
    on_air = sorted((t, name) for name, t in events.items() if name.endswith("on air") or name == "stream start")
    for f in rec.flashes():
        at = rec.wall(f)
        if not (from_ms <= at <= events["end"]):
            continue
        offset = burst_of(rec, f)
        since = [(at - t, name) for t, name in on_air if t <= at]
        where = f"{since[-1][1]} {since[-1][0] / 1000:+.2f} s" if since else "before the edits"
        burst = f"{offset:+.1f} ms" if offset is not None else "no burst"
        print(f"    flash at pts {f:.3f} ({where}): {burst}")


def report_order(prefix, events, delay):
    """Pictures that reach the receiver's decoder output with a display time not after the one
    before them (the copy's time steps clashing with reordered pictures), and pictures older
    than the one before them; both more than 2 s of air away from any edit."""
    edits = [t for name, t in events.items() if name.endswith("on air")]
    clash, back, shown, last_pts, last_strip = [], [], 0, None, None
    try:
        lines = open(prefix + ".pictures.csv").read().split()
    except OSError:
        print("  no pictures record for the order check")
        return
    for line in lines:
        at, pts, strip, _ = line.split(",")
        at, pts = float(at), float(pts)
        shown += 1
        away = all(abs(at - e) > 2000 + 1000 * delay for e in edits)
        if last_pts is not None and pts <= last_pts and away:
            clash.append(at)
        if strip and last_strip is not None and int(strip) < last_strip and away:
            back.append(at)
        last_pts = pts
        last_strip = int(strip) if strip else last_strip
    print(f"  at the receiver, away from the edits: {len(clash)} of {shown} pictures with a display time not after "
          f"the one before, {len(back)} older than the one before")


def main():
    args = sys.argv[1:]
    headless = "--headless" in args
    bframes = "--bframes" in args
    args = [a for a in args if a not in ("--headless", "--bframes")]
    if not args:
        print(__doc__)
        return 2
    build = os.path.abspath(args[0])
    seconds = int(args[1]) if len(args) > 1 else 30
    delay = float(args[2]) if len(args) > 2 else 5.0
    received = True
    for previews in (args[3] if len(args) > 3 else "1,0").split(","):
        received = one(build, delay, seconds, previews, headless, bframes) and received
    return 0 if received else 1


if __name__ == "__main__":
    sys.exit(main())
