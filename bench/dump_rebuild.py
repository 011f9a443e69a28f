#!/usr/bin/env python3
"""DUMP and the rebuild of the delay, from the outside.

The program runs as its own process in a private home, set up with kestrava-reg and driven only
through its remote API, as in bench/outside_delay.py (whose Run this reuses). The ffmpeg command
sends 720p29.97 H.264 + AAC over UDP with its time strip; its picture flashes white for three
frames once every 30 frames, and on the flash's first frame a 1 kHz tone burst of 0.2 s starts
on the right channel; the left channel is a steady 1 kHz sine. build/bench/strip_receiver reads
the program's stream and the source directly (the chain floor), keeping per picture its strip
and brightness and of the sound the tone's zero crossings and the bursts' onsets, all on the
stream's time line. The figures are judged only from what the receivers get; the program's own
status is printed beside. A picture's lag is its arrival at the program's receiver less the
arrival of the same picture (same strip) at the source's: the delay the program added, whatever
the source's own pace.

Runs (comma-separated; the number after r is the rebuild rate in percent):
  (a run's name ending in "copy", such as dump10r20copy, streams with video::codec='copy' and
  audio::codec='copy': the stored packets leave as they are, and the rebuild's sound is the
  player's stretched sound encoded)
  dump10r5, dump10r20   delay 10 s, a dump of 4 s while streaming: the lag before and after,
                        the curve back and its slope, the longest gap between pictures, the
                        tone's frequency and the lip sync over the rebuild, the program's CPU
  fade5r5, fade5r20     delay 5 s, a Fade skip over the last 2 s: the same figures
  build5r20, build5r5   build_on_start: the output goes to air at the live end at START and
                        builds its delay up to 5 s: the lag from the first picture on
  selfcheck             no program: the source straight into the receiver, as is, slowed with
                        atempo (pitch kept), slowed with asetrate (pitch lowered) and with
                        its sound 50 ms late, to show what the analysis tells apart

    bench/dump_rebuild.py <build folder> [runs, default dump10r5,fade5r5,build5r20]

KV_BENCH_KEEP=1 keeps each run's private home with the receivers' files.

It exits non-zero when a run's receiver got no picture with a strip.
"""

import bisect
import os
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import outside_delay as od  # noqa: E402

PERIOD_MS = od.PERIOD_MS
FLASH_FRAMES = 3
FLASH_LUMA = 180  # the white flash is ~235; the test pattern's mean stays far below
BURST_SECONDS = 0.2
TONE_HZ = 1000.0
WINDOW_S = 0.05
NEIGHBOURS_S = 0.1


class NoPictures(Exception):
    pass


class SyncRun(od.Run):
    """The flash-and-burst source, recorded at both receivers; `audio_filter` alters the sound
    before it is encoded (the self-check's slowed and late variants)."""
    record = True

    def __init__(self, *args, audio_filter="anull", **kwargs):
        super().__init__(*args, **kwargs)
        self.audio_filter = audio_filter
        self.samples = []  # (wall ms, program CPU seconds or None, status.delay or None)

    def source_inputs(self):
        burst_every = 30 * 1001 / 30000
        tone = f"0.25*sin(2*PI*{TONE_HZ:g}*t)"
        # A cosine starts at its peak, so the onset is as sharp as the codec lets it be.
        burst = f"0.5*cos(2*PI*{TONE_HZ:g}*t)*lt(mod(t\\,{burst_every!r})\\,{BURST_SECONDS})"
        return (["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30000/1001",
                 "-f", "lavfi", "-i", f"aevalsrc=exprs={tone}|{burst}:sample_rate=48000:channel_layout=stereo"],
                f"[0:v]drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(n,30),{FLASH_FRAMES})'[p];"
                f"[1:a]{self.audio_filter}[a]")

    def cpu_seconds(self):
        try:
            fields = open(f"/proc/{self.program.pid}/stat").read().rpartition(")")[2].split()
        except (OSError, AttributeError):
            return None
        # utime and stime: fields 14 and 15 of the line, counted after the command's name.
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def watch(self, seconds):
        """Waits `seconds`, sampling the program's CPU and its own delay figures each second."""
        end = time.time() + seconds
        while time.time() < end:
            try:
                status = self.api("GET", "/api/v1/status")
                delay = status.get("status", status).get("delay")
            except Exception:
                delay = None
            self.samples.append((time.time() * 1000, self.cpu_seconds(), delay))
            time.sleep(max(0.0, min(1.0, end - time.time())))

    def cpu_rate(self, a_ms, b_ms):
        """The program's CPU seconds per wall second between two moments (nearest samples)."""
        got = [(t, c) for t, c, _ in self.samples if c is not None and a_ms <= t <= b_ms]
        if len(got) < 2 or got[-1][0] - got[0][0] < 2000:
            return float("nan")
        return (got[-1][1] - got[0][1]) / ((got[-1][0] - got[0][0]) / 1000)

    def status_at(self, t_ms):
        if not self.samples:
            return None
        return min(self.samples, key=lambda s: abs(s[0] - t_ms))[2]


# ---------------------------------------------------------------------- what the receiver kept
class Record:
    """One receiver's files, with the stream's time line mapped to the wall clock."""

    def __init__(self, prefix):
        self.pictures = []  # (arrival ms, pts s, strip ms or None, luma)
        for line in open(prefix + ".pictures.csv"):
            at, pts, strip, luma = line.strip().split(",")
            self.pictures.append((float(at), float(pts), int(strip) if strip else None, float(luma)))
        self.crossings = [float(x) for x in open(prefix + ".crossings")]
        self.onsets = [float(x) for x in open(prefix + ".onsets")]
        self.audio_frames = sum(1 for _ in open(prefix + ".audio.csv"))
        self.fit_map()
        self.offsets = []  # (pts, earliest arrival less pts within NEIGHBOURS_S), per picture
        ok = sorted((pts, at - 1000 * pts) for at, pts, _, _ in self.pictures if pts == pts)
        lo = 0
        for i, (pts, _) in enumerate(ok):
            while ok[lo][0] < pts - NEIGHBOURS_S:
                lo += 1
            hi = i
            while hi + 1 < len(ok) and ok[hi + 1][0] <= pts + NEIGHBOURS_S:
                hi += 1
            self.offsets.append((pts, min(o for _, o in ok[lo:hi + 1])))

    def fit_map(self):
        """wall ms = a + b × pts. The stream's pictures are paced in real time, and a picture
        only ever arrives late, never early: the line goes through the earliest arrival of each
        2 s of pts, fitted by least squares, once more without the bins that stray by more
        than 5 ms (the probe's burst at the start)."""
        ok = [(pts, at) for at, pts, _, _ in self.pictures if pts == pts]
        if len(ok) < 10:
            self.a, self.b, self.spread = 0.0, 1000.0, float("nan")
            return
        bins = {}
        for pts, at in ok:
            k = int(pts // 2)
            if k not in bins or at - 1000 * pts < bins[k][1] - 1000 * bins[k][0]:
                bins[k] = (pts, at)
        pts_at = sorted(bins.values())
        self.a, self.b = fit_line(pts_at)
        kept = [(p, w) for p, w in pts_at if abs(w - (self.a + self.b * p)) <= 5]
        if len(kept) >= 2:
            self.a, self.b = fit_line(kept)
        self.spread = max(abs(w - (self.a + self.b * p)) for p, w in kept) if kept else float("nan")
        self.bins = (len(kept), len(pts_at))

    def wall(self, pts):
        """The moment a picture of this pts was on the wire. The stream's pictures are paced in
        real time and only ever arrive late, never early, so the earliest arrival less pts among
        its neighbours (NEIGHBOURS_S either side) is its offset. A stream that stalls steps that
        offset (which a line through the whole run would smear) and then catches up in a burst:
        a short reach keeps the error there within a few pictures' worth."""
        if not self.offsets:
            return self.a + self.b * pts
        i = bisect.bisect_left(self.offsets, (pts, float("-inf")))
        near = [self.offsets[k] for k in (i - 1, i) if 0 <= k < len(self.offsets)]
        return 1000 * pts + min(near, key=lambda o: abs(o[0] - pts))[1]

    def pts(self, wall_ms):
        return (wall_ms - self.a) / self.b

    def first_arrivals(self):
        """strip → the moment its picture was on the wire (as wall() reads it, free of the
        receiver's own jitter): for the source, when the program got it."""
        out = {}
        for _, pts, strip, _ in self.pictures:
            if strip is not None and strip not in out and pts == pts:
                out[strip] = self.wall(pts)
        return out

    def lags(self, source=None):
        """(wall ms, lag ms) of every picture with a strip, in order of pts. The lag is counted
        from the moment the source's receiver got the same picture when `source` is given (so a
        source that falls behind real time does not count as delay), else from its strip."""
        got = source.first_arrivals() if source else None
        out = []
        for _, pts, strip, _ in sorted(self.pictures, key=lambda p: p[1]):
            if strip is None or pts != pts or (got is not None and strip not in got):
                continue
            out.append((self.wall(pts), self.wall(pts) - (got[strip] if got is not None else strip)))
        return out

    def flashes(self):
        """pts of every first bright picture after a dark one."""
        out, dark = [], False
        for _, pts, _, luma in sorted(self.pictures, key=lambda p: p[1]):
            if luma > FLASH_LUMA and dark:
                out.append(pts)
            dark = luma <= FLASH_LUMA
        return out

    def longest_hold(self, a_ms, b_ms):
        """The most pictures in a row that showed one picture of the source (same strip), and
        when the run of them started: the rebuild shows a picture twice now and then, a freeze
        shows it many times."""
        best, best_at, run, last = 0, None, 0, None
        for _, pts, strip, _ in sorted(self.pictures, key=lambda p: p[1]):
            if not (a_ms <= self.wall(pts) <= b_ms) or strip is None:
                continue
            run = run + 1 if strip == last else 1
            if run > best:
                best, best_at = run, self.wall(pts) - (run - 1) * PERIOD_MS
            last = strip
        return best, best_at

    def arrival_gaps(self, a_ms, b_ms):
        got = sorted(at for at, _, _, _ in self.pictures if a_ms <= at <= b_ms)
        return sorted(((y - x, x) for x, y in zip(got, got[1:])), reverse=True)


def fit_line(points):
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return my, 0.0
    b = sum((x - mx) * (y - my) for x, y in points) / sxx
    return my - b * mx, b


def tone(crossings, a, b):
    """The tone between pts a and b: its frequency over the whole span, the worst 50 ms window
    (relative error, its start), the windows more than 1 % off (a splice of the sound shows so),
    the windows that had no tone, and all the windows."""
    i, j = bisect.bisect_left(crossings, a), bisect.bisect_right(crossings, b)
    span = crossings[i:j]
    if len(span) < 3:
        return None
    overall = (len(span) - 1) / (span[-1] - span[0])
    worst, worst_at, off, silent, windows = 0.0, None, 0, 0, 0
    start = a
    while start + WINDOW_S <= b:
        windows += 1
        k, m = bisect.bisect_left(crossings, start), bisect.bisect_left(crossings, start + WINDOW_S)
        if m - k < 0.5 * TONE_HZ * WINDOW_S:
            silent += 1
        else:
            error = abs((m - k - 1) / (crossings[m - 1] - crossings[k]) / TONE_HZ - 1)
            off += error > 0.01
            if error > worst:
                worst, worst_at = error, start
        start += WINDOW_S
    return overall, worst, worst_at, off, silent, windows


def burst_of(rec, flash):
    """Burst onset minus the flash (ms) for the burst nearest it within 0.3 s; None without one."""
    k = bisect.bisect_left(rec.onsets, flash)
    near = [o for o in rec.onsets[max(0, k - 1):k + 1] if abs(o - flash) <= 0.3]
    return 1000 * (min(near, key=lambda o: abs(o - flash)) - flash) if near else None


def lip_sync(rec, a_ms=float("-inf"), b_ms=float("inf")):
    """Burst onset minus first bright picture (ms) for each flash on air between two moments;
    and how many flashes had no burst within 0.3 s."""
    offsets, lone = [], 0
    for f in rec.flashes():
        if not (a_ms <= rec.wall(f) <= b_ms):
            continue
        offset = burst_of(rec, f)
        if offset is None:
            lone += 1
        else:
            offsets.append(offset)
    return offsets, lone


def sync_text(offsets, lone):
    if not offsets:
        return f"no flash with a burst ({lone} alone)"
    worst = max(offsets, key=abs)
    verdict = "met" if abs(worst) <= PERIOD_MS else "NOT met"
    return (f"median {statistics.median(offsets):+.1f} ms, worst {worst:+.1f} ms over {len(offsets)} flashes"
            f"{f', {lone} without a burst' if lone else ''} ({verdict})")


def tone_text(result):
    if result is None:
        return "no tone"
    overall, worst, worst_at, off, silent, windows = result
    ok = abs(overall / TONE_HZ - 1) <= 0.005 and worst <= 0.05
    return (f"{overall:.2f} Hz overall ({100 * (overall / TONE_HZ - 1):+.3f} %), worst 50 ms window "
            f"{100 * worst:.2f} % off, {off} of {windows} windows more than 1 % off"
            f"{f', {silent} without the tone' if silent else ''} ({'met' if ok else 'NOT met'})")


def delay_text(d):
    if not isinstance(d, dict):
        return "-"
    parts = []
    for key, name in (("measured_seconds", "measured"), ("target_seconds", "target"),
                      ("rebuild_remaining_seconds", "remaining")):
        v = d.get(key)
        parts.append(f"{name} {v:.2f}" if isinstance(v, (int, float)) else f"{name} {v}")
    parts.append("rebuilding" if d.get("rebuilding") else "steady")
    return ", ".join(parts)


def median_floor(rec):
    lags = [lag for _, lag in rec.lags()]
    return statistics.median(lags) if lags else float("nan")


# ---------------------------------------------------------------------- runs
COPY_CONFIG = "format='mpegts' protocol='udp://' video::codec='copy' audio::codec='copy'"


def settings(rate, build_on_start=False, copy=False):
    # The output's sound in stereo (format 1, 2 ch 48 kHz): the bursts are on the right channel.
    out = {"rebuild_percent": str(rate), "dump_seconds": "5", "build_on_start": "1" if build_on_start else "0",
           "audio_format_out": "1"}
    if copy:
        out["StreamingTx_codec_config"] = COPY_CONFIG
    return out


def clean(run):
    """The run's private home goes, unless KV_BENCH_KEEP asks to keep it for a closer look."""
    if os.environ.get("KV_BENCH_KEEP"):
        print(f"  kept {run.home}", file=sys.stderr)
    else:
        shutil.rmtree(run.home, ignore_errors=True)


def drop_run(build, kind, delay, rate, copy=False):
    """A dump of 4 s (kind "dump") or a Fade skip over the last 2 s ("fade"), then the rebuild."""
    r = rate / 100
    drop = 4.0 if kind == "dump" else 2.0
    back_in = drop / r + 2
    steady_s = 12
    run = SyncRun(build, "udp", delay, steady_s + delay + back_in + 15, settings=settings(rate, copy=copy))
    label = f"{kind} d={delay:g} r={rate}%{' copied' if copy else ''}"
    print(f"{label}: ({run.home})", file=sys.stderr)
    try:
        run.go()
        run.watch(steady_s)
        posted_at = time.time() * 1000
        if kind == "dump":
            answer = run.api("POST", "/api/v1/dump", {"seconds": drop})
        else:
            answer = run.api("POST", "/api/v1/skips", {"last": drop, "action": "Fade"})
        print(f"  {kind}: ok {answer.get('ok')} {answer.get('error', '')}", file=sys.stderr)
        # A skip goes on air when the output reaches the marked stretch, up to a delay later.
        run.watch((delay if kind == "fade" else 0) + back_in + 12)
    finally:
        run.stop()
    if not answer.get("ok"):
        print(f"{label}: the program refused: {answer.get('error')!r}")
        return True  # the receiver got pictures; the refusal is the finding
    out = Record(os.path.join(run.home, "output"))
    floor = Record(os.path.join(run.home, "floor"))
    if not out.lags():
        raise NoPictures(f"{label}: no picture with a strip at the receiver (see {run.home})")
    lags = out.lags(floor)
    print(f"  the stream's time line against arrival: {out.b:.4f} ms per ms of pts, earliest arrivals within "
          f"{out.spread:.1f} ms of the line in {out.bins[0]} of {out.bins[1]} stretches of 2 s; {len(out.pictures)} pictures, {out.audio_frames} sound frames", file=sys.stderr)

    # The jump: the first fall of the lag by more than half the drop after the request.
    jump = next((i for i in range(1, len(lags)) if lags[i][0] >= posted_at and lags[i][1] - lags[i - 1][1] < -drop * 500),
                None)
    if jump is None:
        print(f"{label}: the lag at the receiver never fell (last {lags[-1][1] / 1000:.3f} s; see {run.home})")
        return True
    t_last, t_jump = lags[jump - 1][0], lags[jump][0]
    before = statistics.median(lag for t, lag in lags[:jump] if t >= t_last - 2000)
    after = lags[jump][1]
    fell = before - after
    print(f"{label}: on air {(t_jump - posted_at) / 1000:.2f} s after the request; lag before {before / 1000:.4f} s, "
          f"right after {after / 1000:.4f} s: fell {fell / 1000:.4f} s (goal {drop:g} s within {PERIOD_MS:.1f} ms: "
          f"{fell - drop * 1000:+.1f} ms, {'met' if abs(fell - drop * 1000) <= PERIOD_MS else 'NOT met'})"
          f"{f'; {(t_jump - t_last) / 1000:.2f} s without a strip between' if t_jump - t_last > 2 * PERIOD_MS else ''}")

    # The curve back.
    rest = lags[jump:]
    back = next((t for t, lag in rest if lag >= before - PERIOD_MS), None)
    took = (back - t_jump) / 1000 if back else float("nan")
    print(f"  back within a frame of the lag before after {took:.2f} s (goal at most {back_in:.1f} s: "
          f"{'met' if back and took <= back_in else 'NOT met'})")
    end = back if back else rest[-1][0]
    climb = [(t, lag) for t, lag in rest if t <= end]
    a, slope = fit_line(climb) if len(climb) > 2 else (0, float("nan"))
    # The lag climbs in steps of a frame (a picture shown twice): over any 2 s it may rise by r × 2 s
    # and one step more, never by more.
    fastest, fastest_at = float("-inf"), None
    for i, (t, lag) in enumerate(rest):
        j = bisect.bisect_left(rest, (t + 2000, float("-inf")))
        if j >= len(rest):
            break
        excess = rest[j][1] - lag - r * (rest[j][0] - t)
        if excess > fastest:
            fastest, fastest_at = excess, t
    over = max(lag for t, lag in rest if back and t >= back) - before if back else float("nan")
    print(f"  slope {slope:.4f} s/s (rate {r:.2f}); steepest 2 s: {fastest:+.1f} ms above the rate at "
          f"{(fastest_at - t_jump) / 1000 if fastest_at else float('nan'):+.1f} s "
          f"({'met' if fastest <= PERIOD_MS else 'NOT met'}); once back, at most {over:+.1f} ms above the lag before")
    print("  lag each second from the jump (receiver; program's status beside):")
    for k in range(0, int((end - t_jump) / 1000) + 4):
        t = t_jump + 1000 * k
        i = min(bisect.bisect_left(lags, (t, float("-inf"))), len(lags) - 1)
        if abs(lags[i][0] - t) > 500:
            continue
        print(f"    {k:4d} s  {lags[i][1] / 1000:8.4f} s  ({(lags[i][1] - before):+8.1f} ms)   {delay_text(run.status_at(t))}")

    gaps = out.arrival_gaps(t_last - 5000, end + 5000)
    floor_gaps = floor.arrival_gaps(t_last - 5000, end + 5000)
    if gaps:
        g, at = gaps[0]
        print(f"  longest gap between pictures {g:.1f} ms ({g / PERIOD_MS:.2f} periods) at {(at - t_jump) / 1000:+.2f} s "
              f"(goal at most 2 periods: {'met' if g <= 2 * PERIOD_MS else 'NOT met'}); next {[round(x) for x, _ in gaps[1:5]]} ms;"
              f" at the floor receiver {round(floor_gaps[0][0]) if floor_gaps else '-'} ms")
    held, held_at = out.longest_hold(t_last - 5000, end + 5000)
    if held_at is not None:
        print(f"  longest run of one picture shown again and again: {held} pictures ({held * PERIOD_MS / 1000:.2f} s) "
              f"from {(held_at - t_jump) / 1000:+.2f} s (in a rebuild a picture is shown twice at most)")

    # Sound and lip sync, on the stream's time line.
    normal = tone(out.crossings, out.pts(t_last - 10000), out.pts(t_last - 500))
    rebuild = tone(out.crossings, out.pts(t_jump + 200), out.pts(end))
    print(f"  tone as the source sent it: {tone_text(tone(floor.crossings, floor.pts(t_last - 10000), floor.pts(end)))}")
    print(f"  tone in normal play: {tone_text(normal)}")
    print(f"  tone over the rebuild: {tone_text(rebuild)}"
          + (f", worst at {(out.wall(rebuild[2]) - t_jump) / 1000:+.2f} s" if rebuild and rebuild[2] else ""))
    print(f"  lip sync (burst onset minus first white picture): source {sync_text(*lip_sync(floor))}")
    print(f"    before  {sync_text(*lip_sync(out, b_ms=t_last))}")
    print(f"    during  {sync_text(*lip_sync(out, t_jump, end))}")
    print(f"    after   {sync_text(*lip_sync(out, a_ms=end))}")
    cpu_normal = run.cpu_rate(posted_at - 11000, posted_at - 1000)
    cpu_rebuild = run.cpu_rate(t_jump + 1000, min(end - 1000, t_jump + 21000))
    cpu_after = run.cpu_rate(end + 1000, end + 11000)
    print(f"  program CPU: normal play {cpu_normal:.3f} s/s, rebuild {cpu_rebuild:.3f} s/s, after {cpu_after:.3f} s/s")
    clean(run)
    return True


def build_run(build, delay, rate, copy=False):
    """build_on_start: the output goes to air at the live end and builds its delay."""
    r = rate / 100
    grow_s = delay / r
    run = SyncRun(build, "udp", delay, grow_s + 30, settings=settings(rate, build_on_start=True, copy=copy))
    label = f"build d={delay:g} r={rate}%{' copied' if copy else ''}"
    print(f"{label}: ({run.home})", file=sys.stderr)
    try:
        run.configure()
        run.start_program()
        floor_rx, _ = run.start_receiver(run.floor_port, grow_s + 60, "floor", True)
        out_rx, _ = run.start_receiver(run.out_port, grow_s + 60, "output", True)
        run.start_source()
        time.sleep(1)
        # The stream first, so that the receiver sees the output from its first picture on.
        answer = run.api("POST", "/api/v1/stream/start")
        print(f"  stream: {answer.get('ok')} {answer.get('error', '')}", file=sys.stderr)
        started_at = time.time() * 1000
        print(f"  START: {run.api('POST', '/api/v1/recording/start').get('ok')}", file=sys.stderr)
        if not answer.get("ok"):
            time.sleep(1)
            print(f"  stream: {run.api('POST', '/api/v1/stream/start').get('ok')}", file=sys.stderr)
        run.watch(grow_s + 15)
    finally:
        run.stop()
    out = Record(os.path.join(run.home, "output"))
    floor = Record(os.path.join(run.home, "floor"))
    if not out.lags():
        raise NoPictures(f"{label}: no picture with a strip at the receiver (see {run.home})")
    lags = out.lags(floor)
    if not lags:
        raise NoPictures(f"{label}: no picture the source's receiver also got (see {run.home})")
    first_t, first_lag = lags[0]
    # Where the lag settles (the last 5 s): the delay plus what the program's chain adds.
    final = statistics.median(lag for t, lag in lags if t >= lags[-1][0] - 5000)
    reached = next((t for t, lag in lags if lag >= final - PERIOD_MS), None)
    climb = [(t, lag) for t, lag in lags if reached is None or t <= reached]
    _, slope = fit_line(climb) if len(climb) > 2 else (0, float("nan"))
    expected = (final - first_lag) / 1000 / r
    took = (reached - first_t) / 1000 if reached else float("nan")
    over = max(lag for t, lag in lags if t >= reached) - final if reached else float("nan")
    print(f"{label}: first picture with a strip {(first_t - started_at) / 1000:.2f} s after START, lag {first_lag / 1000:.3f} s; "
          f"growth {slope:.4f} s/s (rate {r:.2f}: {'met' if abs(slope - r) <= 0.1 * r else 'NOT met'}); settles at "
          f"{final / 1000:.3f} s ({(final - delay * 1000):+.0f} ms from {delay:g} s: the program's own chain), "
          f"within a frame of it after {took:.2f} s (at the rate from the first lag: {expected:.2f} s); "
          f"once there, at most {over:+.1f} ms above it")
    print("  lag each second from the first picture (receiver; program's status beside):")
    end = reached or lags[-1][0]
    for k in range(0, int((end - first_t) / 1000) + 4):
        t = first_t + 1000 * k
        i = min(bisect.bisect_left(lags, (t, float("-inf"))), len(lags) - 1)
        if abs(lags[i][0] - t) > 500:
            continue
        print(f"    {k:4d} s  {lags[i][1] / 1000:8.4f} s   {delay_text(run.status_at(t))}")
    print(f"  tone while building: {tone_text(tone(out.crossings, out.pts(first_t + 500), out.pts(end)))}")
    print(f"  lip sync while building: {sync_text(*lip_sync(out, first_t, end))}; source {sync_text(*lip_sync(floor))}")
    gaps = out.arrival_gaps(first_t, end)
    if gaps:
        print(f"  longest gap between pictures while building {gaps[0][0]:.1f} ms ({gaps[0][0] / PERIOD_MS:.2f} periods)")
    clean(run)
    return True


def selfcheck(build, seconds=12):
    """The analysis against sound whose truth is known: no program, the source into the receiver."""
    cases = [("as sent", "anull", "1000 Hz, in sync"),
             ("atempo 0.95", "atempo=0.95", "1000 Hz, the sound drifting late"),
             ("asetrate 0.95", "asetrate=45600,aresample=48000", "950 Hz"),
             ("50 ms late", "adelay=50|50", "1000 Hz, +50 ms")]
    for name, audio_filter, expected in cases:
        run = SyncRun(build, "udp", 0, seconds, audio_filter=audio_filter)
        try:
            run.start_receiver(run.floor_port, seconds + 5, "floor", True)
            run.start_source()
            time.sleep(seconds)
        finally:
            run.stop()
        rec = Record(os.path.join(run.home, "floor"))
        if not rec.lags():
            raise NoPictures(f"selfcheck {name}: no picture with a strip at the receiver (see {run.home})")
        ptss = [p for _, p, _, _ in rec.pictures if p == p]
        print(f"selfcheck {name:14} (expect {expected}): tone {tone_text(tone(rec.crossings, ptss[0] + 1, ptss[-1]))}; "
              f"lip sync {sync_text(*lip_sync(rec))}; floor {median_floor(rec):.0f} ms")
        clean(run)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    runs = (sys.argv[2] if len(sys.argv) > 2 else "dump10r5,fade5r5,build5r20").split(",")
    failed = False
    for name in runs:
        # Every figure here is a matter of real time: a busy machine shows in them.
        print(f"{name}: load average before the run {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", file=sys.stderr)
        try:
            if name == "selfcheck":
                selfcheck(build)
                continue
            kind = next(k for k in ("dump", "fade", "build") if name.startswith(k))
            copy = name.endswith("copy")
            delay, _, rate = name[len(kind):len(name) - (4 if copy else 0)].partition("r")
            if kind == "build":
                build_run(build, float(delay), int(rate), copy)
            else:
                drop_run(build, kind, float(delay), int(rate), copy)
        except NoPictures as e:
            print(e)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
