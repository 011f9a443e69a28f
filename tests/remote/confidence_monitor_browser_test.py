#!/usr/bin/python3
"""The confidence monitor in a real browser (Debian's headless Chromium through chromium-driver
and Selenium) against the real station run headless as its own process, on its moving test
pattern with the 1 kHz tone: the JPEG pictures of both sides, their limits, the meters on the
event stream and the page drawing all of it under its own policy."""

import hashlib
import re
import http.client
import os
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from operator_page_browser_test import Station, wait_for  # noqa: E402

# Noise over the bars: every picture differs from the one before.
MOVING_PATTERN = """<?xml version="1.0" encoding="UTF-8"?>
<KestravaLiveDevice version="1">
  <video device="Test Pattern" params="" line="Bars + noise" format="0" width="1280" height="720" rate="25" interlaced="false"/>
  <audio device="Test Pattern" params="" line="1 kHz tone" channels="2"/>
</KestravaLiveDevice>
"""


def jpeg_size(data):
    """(width, height) from a JPEG's start-of-frame marker."""
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            raise AssertionError("not a JPEG marker at %d" % i)
        marker = data[i + 1]
        length = int.from_bytes(data[i + 2:i + 4], "big")
        if 0xC0 <= marker <= 0xC3:
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + length
    raise AssertionError("no start-of-frame marker")


class ConfidenceMonitor(Station, unittest.TestCase):
    arguments = ["--headless"]
    device_file = MOVING_PATTERN

    def picture(self, side, token=None, source=None):
        """GET of one picture; `source`: the loopback address it comes from (another client)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10,
                                          source_address=(source, 0) if source else None)
        try:
            conn.request("GET", f"/api/v1/preview/{side}.jpg",
                         headers={"Authorization": "Bearer " + (token or self.token)})
            r = conn.getresponse()
            return r.status, r.headers, r.read()
        finally:
            conn.close()

    def encoded(self, side):
        req = urllib.request.Request(self.base + "/metrics", headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(req, timeout=10) as r:
            for line in r.read().decode().splitlines():
                if line.startswith(f'kestrava_preview_pictures_encoded_total{{side="{side}"}} '):
                    return int(line.split()[-1])
        raise AssertionError("no count of pictures made in /metrics")

    def test_1_pictures_need_the_token_are_small_jpegs_made_once_and_bounded(self):
        self.assertEqual(self.picture("in", token="0" * 64)[0], 401)
        status, headers, body = wait_for("a picture of the input",
                                         lambda: (lambda p: p if p[0] == 200 else None)(self.picture("in")), 20)
        self.assertEqual(headers["Content-Type"], "image/jpeg")
        self.assertEqual(headers["Cache-Control"], "no-store")
        self.assertEqual(body[:2], b"\xff\xd8")
        self.assertEqual(jpeg_size(body), (480, 270))

        # Eight requests at once get the picture already made: at most one new picture per
        # 100 ms whoever asks. A moment later there is a new one.
        time.sleep(1.1)  # the client's allowance refills
        bodies = [None] * 8
        def fetch(i):
            bodies[i] = self.picture("in")[2]
        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(8)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
        distinct = {hashlib.sha1(b).digest() for b in bodies}
        self.assertLessEqual(len(distinct), 1 + int(elapsed / 0.1), f"{len(distinct)} pictures in {elapsed:.3f} s")
        time.sleep(0.3)
        self.assertNotIn(hashlib.sha1(self.picture("in")[2]).digest(), distinct)

        # Four clients (four loopback addresses) asking 10 times a second each for two seconds:
        # at most 10 pictures a second are made for all of them.
        time.sleep(1.1)
        before = self.encoded("in")
        served = [0] * 4
        def client(i):
            for _ in range(20):
                started = time.monotonic()
                if self.picture("in", source=f"127.0.0.{i + 2}")[0] == 200:
                    served[i] += 1
                time.sleep(max(0, 0.1 - (time.monotonic() - started)))
        threads = [threading.Thread(target=client, args=(i,)) for i in range(4)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
        made = self.encoded("in") - before
        self.assertGreater(sum(served), 40, served)
        self.assertLessEqual(made, int(elapsed * 10) + 1, f"{made} pictures made for {sum(served)} served in {elapsed:.1f} s")

        # One client asking as fast as it can is held to its allowance, and told when to retry.
        time.sleep(1.1)
        start = time.monotonic()
        answers = [self.picture("in") for _ in range(30)]
        elapsed = time.monotonic() - start
        codes = [a[0] for a in answers]
        self.assertIn(429, codes)
        # A burst of 10, then 10 a second.
        self.assertLessEqual(codes.count(200), 10 + int(10 * elapsed) + 1, (codes, elapsed))
        self.assertEqual(next(a[1]["Retry-After"] for a in answers if a[0] == 429), "1")

    def test_2_meters_carry_the_tone_on_two_channels_ten_times_a_second(self):
        meters = wait_for("the tone on the input meters",
                          lambda: (lambda m: m if isinstance(m["in"][0], (int, float)) else None)(
                              self.api("GET", "/api/v1/status")[1]["meters"]), 15)
        self.assertEqual(len(meters["in"]), 16)
        self.assertEqual(len(meters["out"]), 16)
        for level in meters["in"][:2]:
            self.assertLess(level, 0)
            self.assertGreater(level, -40)
        self.assertEqual(meters["in"][2:], [None] * 14)

        req = urllib.request.Request(self.base + "/api/v1/events", headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(req, timeout=10) as stream:
            start = time.monotonic()
            count = 0
            while time.monotonic() - start < 3:
                line = stream.readline()
                if line.startswith(b"event: meters"):
                    count += 1
            elapsed = time.monotonic() - start
        self.assertGreaterEqual(count / elapsed, 10, f"{count} meters events in {elapsed:.1f} s")

    def test_3_the_page_shows_both_pictures_and_draws_the_bars(self):
        status, answer = self.api("POST", "/api/v1/recording/start")
        self.assertEqual(status, 200, answer)
        wait_for("three seconds of buffer",
                 lambda: (self.api("GET", "/api/v1/status")[1]["buffer"].get("available_seconds") or 0) > 3.5, 30)
        status, answer = self.api("POST", "/api/v1/transport/goto", {"delay": "3,00"})
        self.assertEqual(status, 200, answer)

        self.driver.get(self.base + "/")
        self.sign_in(self.token)
        wait_for("the panel", lambda: self.visible("painel"), 15)
        for img in ("pictureIn", "pictureOut"):
            wait_for(f"{img} shown", lambda: self.driver.execute_script(
                f"const i = document.getElementById('{img}'); return i.src.startsWith('blob:') && i.complete "
                "&& i.naturalWidth === 480"), 20)
        # Nobody looked before the page came: the sources decode pictures again from their next
        # key frame, and until then a picture is "not yet" (503). Nothing else may have gone
        # wrong, and once the pictures flow not even that (below).
        starting = [e["message"] for e in self.driver.get_log("browser")
                    if ("Content Security Policy" in e["message"] or e["level"] == "SEVERE") and not re.search(r"/api/v1/preview/(in|out)\.jpg - Failed to load resource: .* 503", e["message"])]
        self.assertEqual(starting, [])
        # The pictures change, about five times a second each.
        changes = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const seen = {pictureIn: new Set(), pictureOut: new Set()};
            const t = setInterval(() => { for (const id in seen) seen[id].add(document.getElementById(id).src); }, 20);
            setTimeout(() => { clearInterval(t); done({in: seen.pictureIn.size, out: seen.pictureOut.size}); }, 3000);
        """)
        self.assertGreaterEqual(changes["in"], 12, changes)
        self.assertGreaterEqual(changes["out"], 12, changes)

        # The bars: lit where the station's meters carry the tone (the input's two channels;
        # the output's as its channel map sends them), dark elsewhere.
        def lit(canvas):
            return self.driver.execute_script(f"""
                const c = document.getElementById('{canvas}');
                const g = c.getContext('2d');
                const slot = c.width / 16;
                const lit = [];
                for (let ch = 0; ch < 16; ++ch) {{
                  const p = g.getImageData(Math.floor(ch * slot + slot / 2), c.height - 2, 1, 1).data;
                  lit.push(p[0] + p[1] > 200);
                }}
                return lit;""")

        def sounding(side):
            return [level is not None for level in self.api("GET", "/api/v1/status")[1]["meters"][side]]

        self.assertEqual(sounding("in"), [True, True] + [False] * 14)
        for canvas, side in (("metersIn", "in"), ("metersOut", "out")):
            wait_for(f"the bars of {canvas} to match the {side} meters",
                     lambda: any(lit(canvas)) and lit(canvas) == sounding(side), 15)

        self.screenshot("confidence-monitor-desktop.png", 1920, 1080)
        problems = [e["message"] for e in self.driver.get_log("browser")
                    if "Content Security Policy" in e["message"] or e["level"] == "SEVERE"]
        self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
