#!/usr/bin/python3
"""The page of `ostrel view` in a real browser: headless Chromium driven by Selenium opens the
page of a simcam camera with the moving-bar pattern and checks that the picture moves, that
changing `width` in the settings panel changes the picture's width, and that a refused value
shows the camera's reason in red. Saves a screenshot of the page (a CI artefact). Then pages of
another site (a second local server, so a foreign origin, and a host name that resolves to
127.0.0.1) try to change the camera's settings and to read them: they cannot.

Exits with 77 (skipped) when Chromium, its driver or Selenium is missing. Run by CTest; on its
own:

    OSTREL_TOOL=build/release/bin/ostrel \\
    OSTREL_SIMCAM=build/release/plugins/libostrel-simcam.so \\
    /usr/bin/python3 tests/tool/view/test_browser.py [SCREENSHOT.png]
"""

import http.server
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

from viewtools import SIMCAM, View

SKIPPED = 77
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver") or (
    "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
SCREENSHOT = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1].endswith(".png") else None

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

# A picture's pixels as the page shows them, hashed: drawn onto a canvas and read back.
PIXELS = """
const img = document.querySelector('figure.part[data-index="0"] img.live');
if (!img || !img.complete || img.naturalWidth === 0) { return null; }
const canvas = document.createElement('canvas');
canvas.width = img.naturalWidth; canvas.height = img.naturalHeight;
const context = canvas.getContext('2d');
context.drawImage(img, 0, 0);
const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
let hash = 0;
for (let i = 0; i < data.length; i += 4) { hash = (hash * 31 + data[i]) | 0; }
return hash;
"""


# A host name of another site that the browser resolves to 127.0.0.1, as DNS rebinding does.
REBINDING_HOST = "rebind.attacker.example"


class BrowserTest(unittest.TestCase):
    """Headless Chromium with a profile of its own (removed afterwards) on a view of simcam."""

    VIEW_ARGS = ("-s", "frame_rate=30")

    @classmethod
    def setUpClass(cls):
        cls.view = View(SIMCAM, "sim-0", *cls.VIEW_ARGS)
        cls.profile = tempfile.mkdtemp(prefix="ostrel-view-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        arguments = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage", "--window-size=1400,760",
                     "--disable-features=HttpsUpgrades", f"--user-data-dir={cls.profile}",
                     f"--host-resolver-rules=MAP {REBINDING_HOST} 127.0.0.1"]
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        for argument in arguments:
            options.add_argument(argument)
        try:
            cls.browser = webdriver.Chrome(service=Service(DRIVER), options=options)
        except Exception:
            cls.view.stop()
            shutil.rmtree(cls.profile, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)
        code, _, err = cls.view.stop()
        assert code == 0, err

    def wait(self, condition, what, seconds=15):
        return WebDriverWait(self.browser, seconds, poll_frequency=0.05).until(
            lambda _: condition(), message=f"timed out waiting for {what}")

    def width(self):
        _, config = self.view.json("/api/config")
        return next(p["parameter_value"] for p in config["parameters"]
                    if p["parameter_name"] == "width")


class Browser(BrowserTest):
    VIEW_ARGS = ("-s", "test_pattern=MovingBar", "-s", "parts=2", "-s", "frame_rate=30")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.browser.get(cls.view.page)

    def picture_width(self):
        return self.browser.execute_script(
            "const img = document.querySelector('figure.part[data-index=\"0\"] img.live');"
            "return img && img.complete ? img.naturalWidth : 0;")

    def set_setting(self, name, value):
        field = self.browser.find_element(By.ID, "setting-" + name)
        # Typing over the whole value, then leaving the field, fires one change event.
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(str(value) if value != "" else Keys.DELETE, Keys.TAB)
        return self.browser.find_element(By.CSS_SELECTOR,
                                         f'.setting[data-name="{name}"] .status')

    def test_1_picture_moves(self):
        self.wait(lambda: self.picture_width() == 640, "the first picture")
        first = self.wait(lambda: self.browser.execute_script(PIXELS), "the picture's pixels")
        self.wait(lambda: self.browser.execute_script(PIXELS) not in (None, first),
                  "the moving bar to move")
        labels = [e.text for e in self.browser.find_elements(By.CSS_SELECTOR,
                                                             "figure.part .label")]
        self.assertEqual(["intensity", "depth"], labels)
        # The depth part has its false-colour scale; the frame counter runs.
        self.assertEqual(1, len(self.browser.find_elements(By.CSS_SELECTOR, ".scale .bar")))
        self.wait(lambda: self.browser.find_element(By.ID, "frame").text not in ("", "-"),
                  "the frame number")

    def test_2_width_follows_the_panel(self):
        self.wait(lambda: self.picture_width() == 640, "the first picture")
        status = self.set_setting("width", 320)
        self.wait(lambda: status.text == "OK: 320", "the camera's answer")
        self.wait(lambda: self.picture_width() == 320, "a 320 pixel wide picture")

    def test_3_refusal_shows_its_reason_in_red(self):
        status = self.set_setting("width", 321)
        self.wait(lambda: "multiple of the increment" in status.text, "the refusal")
        self.assertIn("refused", status.get_attribute("class"))
        red, green, blue = [int(c) for c in status.value_of_css_property("color")
                            .split("(")[1].split(")")[0].split(",")[:3]]
        self.assertGreater(red, 200)
        self.assertLess(green, 150)
        # The image keeps its width: the refused value changed nothing.
        time.sleep(0.3)
        self.wait(lambda: self.picture_width() == 320, "the picture, still 320 pixels wide")
        # A type the camera cannot take at all (an empty number) is refused by the server.
        status = self.set_setting("gain", "")
        self.wait(lambda: "takes a number" in status.text, "the server's refusal")

    def test_4_screenshot(self):
        if SCREENSHOT:
            self.set_setting("width", 640)
            self.wait(lambda: self.picture_width() == 640, "a 640 pixel wide picture")
            self.browser.execute_script("document.activeElement.blur()")
            time.sleep(1.2)  # the statistics and their rates fill in
            self.browser.save_screenshot(SCREENSHOT)
            self.assertTrue(os.path.getsize(SCREENSHOT) > 0)


# The attacker's page: what it sends needs no preflight, so the browser sends it as it is. Each
# attack sets the title to "sent" once the view has answered it.
ATTACKS = {
    # A no-cors fetch with a text/plain body that is JSON.
    "fetch": """<script>
fetch("VIEW/api/config", {method: "POST", mode: "no-cors",
                          headers: {"Content-Type": "text/plain"}, body: '{"width": 320}'})
  .finally(() => { document.title = "sent"; });
</script>""",
    # A plain HTML form whose text/plain body reads as JSON: {"width": 320, "test_pattern": "a=b"}.
    "form": """<iframe name="sink"></iframe>
<form id="form" method="POST" action="VIEW/api/config" enctype="text/plain" target="sink">
<input name='{"width": 320, "test_pattern": "a' value='b"}'></form>
<script>
const sink = document.querySelector("iframe");
sink.addEventListener("load", () => {
  // The view's answer is of another origin: its location cannot be read, unlike about:blank's.
  try { sink.contentWindow.location.href; } catch (error) { document.title = "sent"; }
});
document.getElementById("form").submit();
</script>""",
}


class AttackerSite:
    """A second local HTTP server, on another port and so of another origin, serving the
    attacks against the view at \\p view_base."""

    def __init__(self, view_base):
        pages = {f"/{name}": f"<!doctype html><title>attack</title>{page.replace('VIEW', view_base)}"
                 for name, page in ATTACKS.items()}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                page = pages.get(self.path, "").encode()
                self.send_response(200 if page else 404)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class OtherSites(BrowserTest):
    """Pages of other sites, in the same browser as the view's own page."""

    def test_a_foreign_page_cannot_change_the_settings(self):
        site = AttackerSite(self.view.base)
        try:
            for name in ATTACKS:
                with self.subTest(attack=name):
                    self.view.json("/api/config", "POST", '{"width": 640}')
                    self.browser.get(f"{site.base}/{name}")
                    self.wait(lambda: self.browser.title == "sent", "the attack to be answered")
                    self.assertEqual(640, self.width())
        finally:
            site.close()

    def test_a_rebinding_host_name_reads_nothing(self):
        # Even with the token, a page under another host name gets no answer but the refusal.
        for path in ("/", "/api/config"):
            with self.subTest(path=path):
                self.browser.get(f"http://{REBINDING_HOST}:{self.view.port}{path}"
                                 f"?token={self.view.token}")
                text = self.browser.find_element(By.TAG_NAME, "body").text
                self.assertIn(f"the Host header '{REBINDING_HOST}:{self.view.port}' is not this "
                              "server's address", text)

    def test_the_page_without_its_token_says_where_to_find_it(self):
        self.browser.get(self.view.base + "/")
        self.wait(lambda: "?token=" in self.browser.find_element(By.ID, "message").text,
                  "the page's message")


if __name__ == "__main__":
    missing = [name for name, found in (("chromium", CHROMIUM), ("chromedriver", DRIVER),
                                        ("python3-selenium", webdriver)) if not found]
    if missing:
        print("SKIPPED: the browser test needs " + ", ".join(missing) +
              " (Debian packages chromium chromium-driver python3-selenium)")
        sys.exit(SKIPPED)
    unittest.main()
