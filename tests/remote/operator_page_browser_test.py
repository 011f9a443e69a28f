#!/usr/bin/python3
"""The operator page in a real browser: Debian's headless Chromium, driven through chromium-driver
by Selenium, against the real kestrava recording its test pattern. The program runs as its own
process in this test's private HOME and XDG folders (tests/run_isolated.sh), set up with
kestrava-reg and nothing else, as an operator would.

KV_SCREENSHOT_DIR=<folder> also saves screenshots of the page at desktop and phone widths.
"""

import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

BUILD = os.environ.get("KV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
KEY = "HKCU\\Software\\Orvinal\\KESTRAVA-2027"
TOKEN_KEY = "kestrava-api-token"

# The test pattern as the input form would save it: 720p bars with the tone.
DEVICE_FILE = """<?xml version="1.0" encoding="UTF-8"?>
<KestravaLiveDevice version="1">
  <video device="Test Pattern" params="" line="Bars" format="0" width="1280" height="720" rate="25" interlaced="false"/>
  <audio device="Test Pattern" params="" line="1 kHz tone" channels="2"/>
</KestravaLiveDevice>
"""


def ports_in_use():
    """Every local port of a TCP or UDP socket of this machine, in any state."""
    used = set()
    for table in ("tcp", "tcp6", "udp", "udp6"):
        try:
            with open(f"/proc/net/{table}") as f:
                next(f)
                for line in f:
                    used.add(int(line.split()[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return used


def free_port():
    """A port for the program's API, which takes it from its settings and cannot bind port 0:
    outside the kernel's ephemeral range (a port bound to 0 and released is the next one any
    outgoing connection gets), at random, and free of every socket now."""
    low, high = 32768, 60999
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
    except (OSError, ValueError):
        pass
    used = ports_in_use()
    for _ in range(1000):
        port = random.randint(10000, 65535)
        if not low <= port <= high and port not in used:
            return port
    raise RuntimeError("no free port outside the ephemeral range")


def wait_for(what, condition, timeout, interval=0.2):
    """Polls `condition` until it returns something true; fails with `what` after `timeout` s."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = condition()
        except StaleElementReferenceException:
            last = None
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout} s waiting for {what} (last: {last!r})")


def seconds_shown(text):
    """'5,02 s' -> 5.02; None for '-'."""
    m = re.match(r"^([0-9]+),([0-9]+) s$", text.strip())
    return float(m.group(1) + "." + m.group(2)) if m else None


class PortTaken(Exception):
    """The program could not bind the API port it was given."""


class Station:
    """One program and one browser for the whole class. `settings` are stored before the
    program starts."""

    settings = []
    # The program's command line after its name.
    arguments = []
    device_file = DEVICE_FILE

    @classmethod
    def setUpClass(cls):
        cls.procs = []
        env = dict(os.environ)
        env["QT_QPA_PLATFORM"] = "offscreen"
        env["KV_TEST_AUTO_ANSWER"] = "1"
        env["KV_TEST_NO_SPLASH_WAIT"] = "1"
        cls.env = env
        # DUMP takes 1 s off the air, and the rebuild at 10 % earns it back in about 10 s.
        for name, value in [("verifica_atualizacao", "0"), ("lock", "0"), ("delay_default", "3,00"),
                            ("video_format_out", "23"), ("api_habilitada", "-1"),
                            ("dump_seconds", "1"), ("rebuild_percent", "10"), ("input_source", "0")] + cls.settings:
            cls.setting(name, value)
        data = os.environ.get("XDG_DATA_HOME", os.path.join(os.environ["HOME"], ".local", "share"))
        app = os.path.join(data, "Orvinal", "KeSTRAVA-2027")
        os.makedirs(app, exist_ok=True)
        with open(os.path.join(app, "Kestrava_Device.xml"), "w") as f:
            f.write(cls.device_file)

        config = os.environ.get("XDG_CONFIG_HOME", os.path.join(os.environ["HOME"], ".config"))
        cls.token_file = os.path.join(config, "Orvinal", "api-token-1")
        # A port someone else took between the pick and the program's bind: the program says
        # its API did not start, and it is started again on another.
        for attempt in range(3):
            cls.port = free_port()
            cls.base = f"http://127.0.0.1:{cls.port}"
            cls.setting("api_porta", str(cls.port))
            cls.log_path = os.path.join(tempfile.gettempdir(), f"kestrava-browser-{cls.port}.log")
            cls.log = open(cls.log_path, "w")
            cls.program = subprocess.Popen([os.path.join(BUILD, "app", "kestrava")] + cls.arguments, env=env,
                                           stdout=cls.log, stderr=subprocess.STDOUT)
            try:
                wait_for("the program's API", cls.api_up, 90)
                break
            except PortTaken:
                cls.program.kill()
                cls.program.wait(10)
                cls.log.close()
        else:
            raise AssertionError("the program's API found no free port in three tries")
        with open(cls.token_file) as f:
            cls.token = f.read().strip()

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--no-first-run", "--disable-extensions", "--window-size=1280,1000",
                    f"--user-data-dir={tempfile.mkdtemp(prefix='kv-chromium-')}"):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.driver.set_page_load_timeout(30)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None):
            cls.driver.quit()
        # The station refuses to close while recording: ended as a crash would end it.
        if cls.program.poll() is None:
            cls.program.send_signal(signal.SIGKILL)
            cls.program.wait(10)
        cls.log.close()

    @classmethod
    def setting(cls, name, value):
        subprocess.run([os.path.join(BUILD, "config", "kestrava-reg"), "add", KEY, "/v", name, "/d", value, "/f"],
                       env=cls.env, check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def api_up(cls):
        if cls.program.poll() is not None:
            raise AssertionError("the program ended: see " + cls.log_path)
        with open(cls.log_path, errors="replace") as f:
            if f"remote API not started: 127.0.0.1:{cls.port}" in f.read():
                raise PortTaken()
        if not os.path.exists(cls.token_file):
            return False
        with open(cls.token_file) as f:
            token = f.read().strip()
        try:
            return cls.api("GET", "/api/v1/status", token=token)[0] == 200
        except OSError:
            return False

    @classmethod
    def api(cls, method, path, body=None, token=None):
        req = urllib.request.Request(cls.base + path, method=method,
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"Authorization": "Bearer " + (token or cls.token),
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

    # ------------------------------------------------------------------ helpers on the page
    def el(self, id_):
        return self.driver.find_element(By.ID, id_)

    def text(self, id_):
        return self.el(id_).text.strip()

    def visible(self, id_):
        return self.el(id_).is_displayed()

    def press(self, label, within=None):
        """Clicks the command button with this label (inside the element `within`, if given)."""
        scope = self.el(within) if within else self.driver
        for b in scope.find_elements(By.CSS_SELECTOR, "button[data-comando]"):
            if b.text.strip() == label and b.is_displayed():
                b.click()
                return
        raise AssertionError(f"no button {label!r}")

    def sign_in(self, token):
        field = wait_for("the token field", lambda: self.visible("token") and self.el("token"), 10)
        field.clear()
        field.send_keys(token)
        self.el("btEntrar").click()

    def skip_rows(self):
        return [[td.text for td in tr.find_elements(By.TAG_NAME, "td")[:4]]
                for tr in self.el("listaSkip").find_elements(By.CSS_SELECTOR, "tbody tr")]

    def screenshot(self, name, width, height):
        folder = os.environ.get("KV_SCREENSHOT_DIR")
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        self.driver.set_window_size(width, height)
        time.sleep(0.8)
        # The whole page, not only the window: the layout is checked by eye.
        full = self.driver.execute_script("return document.documentElement.scrollHeight")
        self.driver.set_window_size(width, max(height, full + 140))
        time.sleep(0.5)
        self.driver.save_screenshot(os.path.join(folder, name))
        self.driver.set_window_size(1280, 1000)



class OperatorPage(Station, unittest.TestCase):
    """The tests run in name order, as steps of one operator's session on the test pattern."""

    # ------------------------------------------------------------------ the session
    def test_1_page_is_served_to_itself_only(self):
        req = urllib.request.Request(self.base + "/")
        with urllib.request.urlopen(req, timeout=10) as r:
            policy = r.headers["Content-Security-Policy"]
            html = r.read().decode()
        self.assertIn("default-src 'none'", policy)
        self.assertIn("script-src 'self'", policy)
        self.assertIn("connect-src 'self'", policy)
        self.assertIn("frame-ancestors 'none'", policy)
        self.assertNotIn("unsafe-inline", policy)
        # Only its own files: every script has a local src, nothing from another host.
        self.assertNotRegex(html, r"<script(?![^>]*\bsrc=\"/)")
        self.assertNotRegex(html, r"(src|href)=\"(https?:)?//")
        for path, kind in [("/kestrava.js", "javascript"), ("/kestrava.css", "text/css"), ("/kestrava.svg", "svg")]:
            with urllib.request.urlopen(self.base + path, timeout=10) as r:
                self.assertIn(kind, r.headers["Content-Type"], path)
                self.assertEqual(r.headers["X-Content-Type-Options"], "nosniff")
        # The API behind it still wants the token.
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(self.base + "/api/v1/status", timeout=10)
        self.assertEqual(e.exception.code, 401)

    def test_2_wrong_token_is_refused_and_says_why(self):
        self.driver.get(self.base + "/")
        self.sign_in("0" * 64)
        error = wait_for("the refusal of the wrong token",
                         lambda: self.visible("erroEntrada") and self.text("erroEntrada"), 15)
        self.assertIn("401", error)
        self.assertIn("a valid bearer token is required", error)
        self.assertFalse(self.visible("painel"))
        self.assertIsNone(self.driver.execute_script(f"return sessionStorage.getItem('{TOKEN_KEY}')"))

    def test_3_signs_in_and_keeps_the_token_in_the_tab_only(self):
        self.driver.get(self.base + "/")
        self.sign_in(self.token)
        wait_for("the panel", lambda: self.visible("painel"), 15)
        wait_for("the instance", lambda: self.text("instancia") == "Instancia 1", 10)
        wait_for("the connection", lambda: self.text("conexao") == "conectado", 10)
        self.assertEqual(self.driver.execute_script(f"return sessionStorage.getItem('{TOKEN_KEY}')"), self.token)
        self.assertEqual(self.driver.execute_script("return localStorage.length"), 0)
        self.assertEqual(self.driver.execute_script("return document.cookie"), "")
        self.assertEqual(self.driver.get_cookies(), [])
        self.assertNotIn(self.token, self.driver.current_url)
        # A reload in the same tab signs in again by itself.
        self.driver.refresh()
        wait_for("the panel after a reload", lambda: self.visible("painel"), 15)

    def test_4_clocks_advance(self):
        first = wait_for("the input clock", lambda: re.match(r"^\d\d:\d\d:\d\d$", self.text("relogioEntrada"))
                         and self.text("relogioEntrada"), 10)
        wait_for("the input clock to advance", lambda: self.text("relogioEntrada") not in (first, ""), 6)
        # The status bar's CPU and memory line comes along.
        wait_for("the system monitor line", lambda: "CPU" in self.text("monitor"), 10)

    def test_4a_dump_is_refused_while_nothing_plays(self):
        self.el("btDump").click()
        refusal = wait_for("the refusal", lambda: self.visible("recusa") and self.text("recusa"), 10)
        # The page shows the station's own reason, as the API gives it to anyone.
        status, answer = self.api("POST", "/api/v1/dump")
        self.assertEqual(status, 409)
        self.assertEqual(refusal, "DUMP recusado: " + answer["error"])
        self.assertFalse(self.visible("rebuild"))

    def test_5_start_then_start_again_is_refused(self):
        self.press("START")
        wait_for("RECORD", lambda: self.text("statusRec") == "RECORD", 20)
        self.assertFalse(self.visible("recusa"))
        self.press("START")
        refusal = wait_for("the refusal", lambda: self.visible("recusa") and self.text("recusa"), 10)
        self.assertEqual(refusal, "START recusado: START is not available now")
        # The automatic play after the 3 s delay, through the event stream.
        wait_for("the automatic PLAY", lambda: self.text("statusPlay") == "PLAY", 30)
        wait_for("the output clock", lambda: self.text("relogioSaida") not in ("00:00:00", "-"), 10)

    def test_6_goto_five_seconds_and_the_measured_delay_arrives(self):
        wait_for("six seconds in the buffer",
                 lambda: self.api("GET", "/api/v1/status")[1]["player"]["length"] > 6.5, 30)
        field = self.el("edDelay")
        field.clear()
        field.send_keys("5,00")
        self.el("btGotoDelay").click()
        wait_for("the delay set", lambda: self.text("delaySet") == "5,00 s", 10)
        measured = wait_for("the measured delay near 5 s",
                            lambda: (lambda v: v if v is not None and 4.5 < v < 5.7 else None)(
                                seconds_shown(self.text("delayMedido"))), 30)
        self.assertAlmostEqual(measured, 5.0, delta=0.7)
        self.assertFalse(self.visible("recusa"), self.text("recusa"))

    def test_6a_dump_takes_a_second_off_the_air_and_the_rebuild_earns_it_back(self):
        def rebuild_left():
            m = re.match(r"^REBUILD ([0-9]+),([0-9]) s$", self.text("rebuildRemaining"))
            return float(m.group(1) + "." + m.group(2)) if m else None

        self.el("btDump").click()
        wait_for("the rebuild shown", lambda: self.visible("rebuild"), 10)
        self.assertFalse(self.visible("recusa"), self.text("recusa"))
        self.assertEqual(self.text("rebuildTarget"), "5,00 s")
        first = wait_for("the rebuild's time left", rebuild_left, 5)
        self.assertLessEqual(first, 12)
        # The second is off the air at once: the delay measured falls from near 5 s to near 4 s.
        wait_for("the measured delay near 4 s",
                 lambda: (lambda v: v is not None and 3.3 < v < 4.6)(seconds_shown(self.text("delayMedido"))), 8)
        # The event stream counts the rebuild down and hides it once the 5 s are back.
        wait_for("the time left to fall", lambda: (lambda v: v is not None and v < first)(rebuild_left()), 10)
        wait_for("the rebuild to end", lambda: not self.visible("rebuild"), 30)
        measured = seconds_shown(self.text("delayMedido"))
        self.assertIsNotNone(measured)
        self.assertAlmostEqual(measured, 5.0, delta=0.7)

    def test_7_skips_added_from_now_back_and_by_in_out_then_deleted(self):
        self.assertTrue(self.visible("semSkips"))
        # Far ahead by IN/OUT (the output does not reach it during the test), as a Fade.
        position = self.api("GET", "/api/v1/status")[1]["player"]["position"]
        self.el("edIn").send_keys(f"{position + 300:.3f}".replace(".", ","))
        self.el("edOut").send_keys(f"{position + 310:.3f}".replace(".", ","))
        Select(self.el("acaoInOut")).select_by_visible_text("Fade")
        self.el("btAdicionar").click()
        wait_for("the IN/OUT entry", lambda: len(self.skip_rows()) == 1, 10)
        self.assertEqual(self.skip_rows()[0][3], "Fade")
        # From now back 2 seconds: the newest two seconds of the buffer.
        before = self.api("GET", "/api/v1/status")[1]["player"]["length"]
        self.el("edUltimos").clear()
        self.el("edUltimos").send_keys("2")
        self.el("btUltimos").click()
        wait_for("the second entry", lambda: len(self.skip_rows()) == 2, 10)
        self.assertFalse(self.visible("recusa"), self.text("recusa"))
        entries = self.api("GET", "/api/v1/skips")[1]["skips"]
        self.assertEqual(len(entries), 2)
        last = entries[1]
        self.assertEqual(last["action"], "ByPass")
        self.assertAlmostEqual(last["out"] - last["in"], 2.0, delta=0.01)
        self.assertGreaterEqual(last["out"], before - 0.1)
        self.assertEqual(self.skip_rows()[1][1], last["in_timecode"])
        # A span that is not one: refused by the API, the refusal shown.
        self.el("edIn").clear()
        self.el("edIn").send_keys("20")
        self.el("edOut").clear()
        self.el("edOut").send_keys("10")
        self.el("btAdicionar").click()
        refusal = wait_for("the refusal", lambda: self.visible("recusa") and self.text("recusa"), 10)
        self.assertEqual(refusal, 'SKIP recusado: "out" must be after "in"')
        # Deleted one by one through the list's buttons.
        for remaining in (1, 0):
            self.el("listaSkip").find_element(By.CSS_SELECTOR, "tbody tr button").click()
            wait_for(f"{remaining} entries", lambda: len(self.skip_rows()) == remaining, 10)
        self.assertTrue(self.visible("semSkips"))
        self.assertEqual(self.api("GET", "/api/v1/skips")[1]["length"], 0)

    def test_8_a_skip_added_elsewhere_appears(self):
        status, _ = self.api("POST", "/api/v1/skips", {"in": 5000, "out": 5010, "action": "Fade"})
        self.assertEqual(status, 200)
        wait_for("the entry added by a script", lambda: len(self.skip_rows()) == 1, 10)
        self.screenshot("operator-desktop.png", 1280, 1000)
        self.screenshot("operator-phone.png", 390, 844)
        self.api("DELETE", "/api/v1/skips")
        wait_for("the list emptied", lambda: len(self.skip_rows()) == 0, 10)

    def test_9_pause_and_a_token_that_stops_working(self):
        self.press("PAUSE")
        wait_for("PAUSA", lambda: self.text("statusPlay") == "PAUSA", 15)
        # A token kept in the tab that the station no longer takes: back to the sign-in, saying why.
        self.driver.execute_script(f"sessionStorage.setItem('{TOKEN_KEY}', 'f'.repeat(64))")
        self.driver.refresh()
        error = wait_for("the refusal of the kept token",
                         lambda: self.visible("erroEntrada") and self.text("erroEntrada"), 15)
        self.assertIn("401", error)
        self.assertIsNone(self.driver.execute_script(f"return sessionStorage.getItem('{TOKEN_KEY}')"))
        # Nothing the page did broke its own policy or failed in its script (the refusals above
        # are logged by the browser as failed loads, and are expected).
        problems = [e["message"] for e in self.driver.get_log("browser")
                    if "Content Security Policy" in e["message"]
                    or (e["level"] == "SEVERE" and "Failed to load resource" not in e["message"])]
        self.assertEqual(problems, [])


UDP_INPUT_PORT = free_port()


class InputLossAlarm(Station, unittest.TestCase):
    """A station recording a network input that stops and comes back: the page raises its alarm
    while the input is lost, with the time the loss began, and drops it when the input returns."""

    input_url = f"udp://127.0.0.1:{UDP_INPUT_PORT}"
    settings = [("input_source", "1"), ("input_url", input_url)]

    @classmethod
    def send_input(cls):
        return subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
             "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=120",
             "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=120",
             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p",
             "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "mpegts", cls.input_url + "?pkt_size=1316"],
            stdin=subprocess.DEVNULL)

    @classmethod
    def setUpClass(cls):
        cls.source = cls.send_input()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        for p in (cls.source,):
            if p.poll() is None:
                p.kill()
                p.wait(10)
        super().tearDownClass()
        # The session on the test pattern shares this store.
        cls.setting("input_source", "0")

    def alarms(self):
        return [e.text.strip() for e in self.el("alarmes").find_elements(By.XPATH, "./*")]

    def test_input_lost_and_regained(self):
        self.driver.get(self.base + "/")
        self.sign_in(self.token)
        wait_for("the panel", lambda: self.visible("painel"), 15)
        status, answer = self.api("POST", "/api/v1/recording/start")
        self.assertEqual(status, 200, answer)
        wait_for("a recording from the network input",
                 lambda: (self.api("GET", "/api/v1/status")[1].get("buffer", {}).get("available_seconds") or 0) > 1.5,
                 30)
        self.assertEqual([a for a in self.alarms() if "SEM SINAL" in a], [])

        self.source.kill()
        self.source.wait(10)
        alarm = wait_for("the alarm of the lost input",
                         lambda: next((a for a in self.alarms() if a.startswith("SEM SINAL DE ENTRADA")), None), 15)
        lost_at = self.api("GET", "/api/v1/status")[1]["input"]["lost_at"]
        self.assertTrue(lost_at)
        # The time the loss began, in the page's own clock format.
        self.assertRegex(alarm, r"^SEM SINAL DE ENTRADA desde \d\d:\d\d:\d\d: o buffer grava preto e silêncio$")

        self.source = self.send_input()
        wait_for("the alarm to go once the input is back",
                 lambda: not any(a.startswith("SEM SINAL DE ENTRADA") for a in self.alarms()), 20)
        status = self.api("GET", "/api/v1/status")[1]["input"]
        self.assertFalse(status["lost"])
        self.assertEqual(status["losses"], 1)
        self.assertTrue(status["regained_at"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
