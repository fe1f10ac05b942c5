#!/usr/bin/python3
"""`ostrel view` over HTTP: every endpoint of its API, every kind of bad request (each answered
with a 4xx and a message, and changing nothing), viewing a stream, the command line and Ctrl-C.

Run by CTest with OSTREL_TOOL and OSTREL_SIMCAM set; on its own:

    OSTREL_TOOL=build/release/bin/ostrel \\
    OSTREL_SIMCAM=build/release/plugins/libostrel-simcam.so \\
    /usr/bin/python3 tests/tool/view/test_http.py -v
"""

import json
import re
import select
import socket
import subprocess
import threading
import time
import unittest

from viewtools import (FAULTY, GST, SIMCAM, TOOL, View, free_port, jpeg_geometry,
                       png_geometry)


class CameraView(unittest.TestCase):
    """One view of a four-part simcam camera with a moving bar, shared by the tests."""

    @classmethod
    def setUpClass(cls):
        cls.view = View(SIMCAM, "sim-0", "-s", "parts=4", "-s", "test_pattern=MovingBar",
                        "-s", "frame_rate=100")
        cls.view.wait_for(lambda stats: stats["acquired"] > 0, "the first frame")

    @classmethod
    def tearDownClass(cls):
        code, out, _ = cls.view.stop()
        assert code == 0, f"ostrel view ended with {code}"
        assert "images in" in out, out

    def setUp(self):
        # Each test starts from the same settings, seen in the newest frame.
        self.view.json("/api/config", "POST", json.dumps({"width": 640, "pixel_format": "Mono8"}))
        self.view.wait_for(lambda s: [(p["width"], p["format"]) for p in s["parts"]][:2] ==
                           [(640, "Mono8"), (640, "Mono16")], "the settings of the test")

    def test_page_is_built_in_and_self_contained(self):
        status, headers, body = self.view.request("/")
        self.assertEqual(200, status)
        self.assertIn("text/html", headers["Content-Type"])
        page = body.decode()
        self.assertIn("<title>ostrel view</title>", page)
        # Nothing is loaded from elsewhere: no address outside the page's own server.
        self.assertNotIn("http://", page)
        self.assertNotIn("https://", page)
        self.assertNotIn("//cdn", page)

    def test_camera(self):
        status, camera = self.view.json("/api/camera")
        self.assertEqual(200, status)
        self.assertEqual(("simcam", "sim-0", "camera", "ONLINE", True),
                         (camera["plugin"], camera["camera"], camera["source"], camera["status"],
                          camera["settings"]))
        self.assertGreaterEqual(len(camera["palette"]), 2)

    def test_config_lists_typed_parameters(self):
        status, config = self.view.json("/api/config")
        self.assertEqual(200, status)
        parameters = {p["parameter_name"]: p for p in config["parameters"]}
        self.assertEqual(640, parameters["width"]["parameter_value"])
        self.assertEqual((16, 4096, 8), (parameters["width"]["min"], parameters["width"]["max"],
                                         parameters["width"]["inc"]))
        self.assertIn("MovingBar", parameters["test_pattern"]["symbolics"])
        self.assertTrue(parameters["serial_number"]["read_only"])

    def test_setting_changes_the_live_image(self):
        status, answer = self.view.json("/api/config", "POST", json.dumps({"width": 320}))
        self.assertEqual((200, [{"name": "width", "status": "OK", "value": "320"}]),
                         (status, answer["statuses"]))
        self.view.wait_for(lambda s: s["parts"][0]["width"] == 320, "a 320 pixel wide image")
        _, _, jpeg = self.view.request("/api/parts/0.jpg")
        self.assertEqual((320, 480), jpeg_geometry(jpeg)[:2])

    def test_refused_settings_are_answered_one_by_one(self):
        status, answer = self.view.json("/api/config", "POST",
                                        json.dumps({"width": 321, "gain": 1.5,
                                                    "serial_number": "x"}))
        self.assertEqual(200, status)
        by_name = {s["name"]: s for s in answer["statuses"]}
        self.assertEqual("ERROR", by_name["width"]["status"])
        self.assertIn("multiple of the increment", by_name["width"]["message"])
        self.assertEqual(("OK", "1.5"), (by_name["gain"]["status"], by_name["gain"]["value"]))
        self.assertIn("read-only", by_name["serial_number"]["message"])
        self.view.json("/api/config", "POST", json.dumps({"gain": 0}))

    def test_settings_reach_the_camera_in_the_bodys_order(self):
        # Not alphabetical: a device's features may depend on each other.
        status, answer = self.view.json("/api/config", "POST",
                                        '{"width": 320, "height": 240, "gain": 0.5}')
        self.assertEqual((200, ["width", "height", "gain"]),
                         (status, [s["name"] for s in answer["statuses"]]))
        self.view.json("/api/config", "POST", json.dumps({"height": 480, "gain": 0}))

    def test_bad_requests_get_a_4xx_with_a_message_and_change_nothing(self):
        _, before = self.view.json("/api/config")
        large = json.dumps({"width": 640, "padding": "x" * 70000})
        cases = [
            # method, path, body, status, part of the message
            ("POST", "/api/config", "{\"width\": ", 400, "not JSON"),
            ("POST", "/api/config", "[1, 2]", 400, "JSON object"),
            ("POST", "/api/config", "\"width\"", 400, "JSON object"),
            ("POST", "/api/config", "{}", 400, "names no parameter"),
            ("POST", "/api/config", "{\"height\": 240, \"widht\": 320}", 400,
             "no parameter 'widht' (did you mean 'width'?)"),
            ("POST", "/api/config", "{\"height\": 240, \"width\": \"320\"}", 400,
             "'width' is of type int and takes a whole number"),
            ("POST", "/api/config", "{\"width\": 320.5}", 400, "whole number"),
            ("POST", "/api/config", "{\"gain\": true}", 400, "takes a number"),
            ("POST", "/api/config", "{\"test_pattern\": 2}", 400, "takes a text"),
            ("POST", "/api/config", "{\"width\": null}", 400, "not null"),
            ("POST", "/api/config", large, 413, "larger than 65536 bytes"),
            ("GET", "/api/parts/4.jpg", None, 404, "part 4 does not exist: the image has 4 parts"),
            ("GET", "/api/parts/99999999999999999999999.jpg", None, 404, "does not exist"),
            ("GET", "/api/stream/4", None, 404, "part 4 does not exist"),
            ("GET", "/api/snapshot/4.png", None, 404, "part 4 does not exist"),
            ("GET", "/api/parts/x.jpg", None, 404, "no such resource"),
            ("GET", "/api/parts/0.jpg?after=-1", None, 400, "'after' must be a frame number"),
            ("GET", "/api/parts/0.jpg?after=1x", None, 400, "'after' must be a frame number"),
            ("GET", "/api/nothing", None, 404, "no such resource: GET /api/nothing"),
            ("GET", "/etc/passwd", None, 404, "no such resource"),
            ("GET", "/api/../../etc/passwd", None, 404, "no such resource"),
            ("GET", "/%2e%2e/%2e%2e/etc/passwd", None, 404, "no such resource"),
            ("POST", "/api/stats", "{}", 404, "no such resource"),
            ("PUT", "/api/config", "{\"width\": 320}", 404, "no such resource"),
            ("DELETE", "/api/config", None, 404, "no such resource"),
        ]
        for method, path, body, status, message in cases:
            with self.subTest(method=method, path=path, body=(body or "")[:40]):
                got, headers, payload = self.view.request(path, method, body)
                self.assertEqual(status, got)
                self.assertIn("application/json", headers["Content-Type"])
                self.assertIn(message, json.loads(payload)["error"])
        _, after = self.view.json("/api/config")
        values = lambda config: {p["parameter_name"]: p["parameter_value"]
                                 for p in config["parameters"]
                                 if p["parameter_name"] != "sensor_temperature"}
        self.assertEqual(values(before), values(after))

    def test_stats(self):
        first = self.view.wait_for(lambda s: len(s["parts"]) == 4, "four parts")
        stats = self.view.wait_for(
            lambda s: s["acquired"] > first["acquired"] and s["fps_acquired"] > 0,
            "more frames and their rate")
        self.assertGreater(stats["frame"], 0)
        self.assertLessEqual(stats["shown"] + stats["dropped"], stats["acquired"])
        self.assertEqual(["intensity", "depth", "confidence", "normal"],
                         [p["label"] for p in stats["parts"]])
        self.assertEqual([False, True, False, False], [p["false_colour"] for p in stats["parts"]])
        for part in stats["parts"]:
            with self.subTest(part=part["label"]):
                self.assertLessEqual(part["min"], part["mean"])
                self.assertLessEqual(part["mean"], part["max"])
                self.assertEqual(64, len(part["histogram"]))
                top = 65535 if part["false_colour"] else 255
                self.assertLessEqual(part["histogram_top"], top)
                channels = 3 if part["format"] == "RGB8" else 1
                self.assertEqual(part["width"] * part["height"] * channels,
                                 sum(part["histogram"]))

    def test_parts_as_jpeg(self):
        # Grey stays grey; Mono16 depth comes in false colour; RGB in colour.
        for index, components in [(0, 1), (1, 3), (2, 1), (3, 3)]:
            with self.subTest(part=index):
                status, headers, jpeg = self.view.request(f"/api/parts/{index}.jpg")
                self.assertEqual(200, status)
                self.assertEqual("image/jpeg", headers["Content-Type"])
                self.assertEqual((640, 480, components), jpeg_geometry(jpeg))

    def test_newest_picture_follows_the_moving_bar(self):
        _, headers, first = self.view.request("/api/parts/0.jpg")
        shown = int(headers["X-Frame-Number"])
        # "after": the answer waits for a newer frame than the one the page has.
        _, headers, second = self.view.request(f"/api/parts/0.jpg?after={shown}")
        self.assertGreater(int(headers["X-Frame-Number"]), shown)
        self.assertNotEqual(first, second)

    def test_mjpeg_stream(self):
        with self.view.connect() as connection:
            connection.sendall(self.view.head("GET", "/api/stream/0"))
            data = b""
            while data.count(b"--ostrelframe") < 3:
                chunk = connection.recv(65536)
                self.assertTrue(chunk, "the stream ended")
                data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        self.assertIn(b"multipart/x-mixed-replace; boundary=ostrelframe", head)
        frames = [part.partition(b"\r\n\r\n")[2] for part in rest.split(b"--ostrelframe")[1:3]]
        self.assertEqual((640, 480, 1), jpeg_geometry(frames[0]))
        self.assertNotEqual(frames[0][:2000], frames[1][:2000])

    def test_snapshot_png_per_part(self):
        expected = [(8, 0), (16, 0), (8, 0), (8, 2)]  # bit depth, PNG colour type
        for index, (depth, colour) in enumerate(expected):
            with self.subTest(part=index):
                status, headers, png = self.view.request(f"/api/snapshot/{index}.png")
                self.assertEqual(200, status)
                self.assertEqual("image/png", headers["Content-Type"])
                self.assertRegex(headers["Content-Disposition"],
                                 rf'attachment; filename="sim-0-\d{{6}}-{index}-\w+\.png"')
                self.assertEqual((640, 480, depth, colour), png_geometry(png))

    def test_metadata(self):
        status, headers, body = self.view.request("/api/metadata")
        self.assertEqual(200, status)
        metadata = json.loads(body)
        self.assertEqual(4, metadata["count"])
        self.assertEqual(headers["X-Frame"], str(metadata["detail"][0]["seq"]))

    def test_formats_without_a_picture_or_png_form(self):
        self.view.json("/api/config", "POST", json.dumps({"pixel_format": "Mono12p"}))
        stats = self.view.wait_for(lambda s: s["parts"][0]["format"] == "Mono12p", "Mono12p")
        self.assertFalse(stats["parts"][0]["picture"])
        self.assertNotIn("min", stats["parts"][0])
        cases = [("/api/parts/0.jpg", "which has no picture"),
                 ("/api/stream/0", "which has no picture"),
                 ("/api/snapshot/0.png", "which has no PNG form")]
        for path, message in cases:
            with self.subTest(path=path):
                status, _, body = self.view.request(path)
                self.assertEqual(404, status)
                self.assertIn(message, json.loads(body)["error"])

    def test_mono16_intensity_in_false_colour(self):
        self.view.json("/api/config", "POST", json.dumps({"pixel_format": "Mono16"}))
        stats = self.view.wait_for(lambda s: s["parts"][0]["format"] == "Mono16", "Mono16")
        self.assertTrue(stats["parts"][0]["false_colour"])
        part = stats["parts"][0]
        # The colours span the bulk of the values, not the outliers.
        self.assertLessEqual(part["min"], part["histogram_low"])
        self.assertLess(part["histogram_low"], part["histogram_top"])
        self.assertLessEqual(part["histogram_top"], part["max"])
        _, _, jpeg = self.view.request("/api/parts/0.jpg")
        self.assertEqual(3, jpeg_geometry(jpeg)[2])


class Hostile(unittest.TestCase):
    """Requests that a web page the user has open, or another program on the machine, could
    send: each is refused before it reaches the camera, and none keeps the page from loading."""

    @classmethod
    def setUpClass(cls):
        cls.view = View(SIMCAM, "sim-0", "-s", "frame_rate=30")
        cls.view.wait_for(lambda stats: stats["acquired"] > 0, "the first frame")

    @classmethod
    def tearDownClass(cls):
        code, _, err = cls.view.stop()
        assert code == 0, err

    def width(self):
        _, config = self.view.json("/api/config")
        return next(p["parameter_value"] for p in config["parameters"]
                    if p["parameter_name"] == "width")

    def post(self, path, headers, token, body=b'{"width": 320}'):
        return self.view.raw(self.view.head("POST", path, {**headers, "Content-Length": len(body),
                                                           "Connection": "close"}, token) + body)

    def test_a_change_needs_the_token_json_and_no_foreign_origin(self):
        as_json = {"Content-Type": "application/json"}
        own = f"http://127.0.0.1:{self.view.port}"
        cases = [
            # path, headers, with the token, status, part of the message
            ("/api/config", as_json, False, 403, "needs the token in the X-Ostrel-Token header"),
            ("/api/config", {**as_json, "X-Ostrel-Token": "0" * 32}, False, 403,
             "does not match"),
            ("/api/config", {**as_json, "X-Ostrel-Token": ""}, False, 403, "token"),
            (f"/api/config?token={self.view.token}", as_json, False, 403, "X-Ostrel-Token header"),
            ("/api/config", {"Content-Type": "text/plain"}, True, 415,
             "must be sent as application/json, not 'text/plain'"),
            ("/api/config", {"Content-Type": "application/x-www-form-urlencoded"}, True, 415,
             "application/json"),
            ("/api/config", {"Content-Type": "multipart/form-data; boundary=x"}, True, 415,
             "application/json"),
            ("/api/config", {}, True, 415, "application/json, not ''"),
            ("/api/config", {**as_json, "Origin": "http://attacker.example"}, True, 403,
             "a change from another site (Origin 'http://attacker.example') is refused"),
            ("/api/config", {**as_json, "Origin": "null"}, True, 403, "another site"),
            ("/api/config", {**as_json, "Origin": f"http://127.0.0.1:{self.view.port + 1}"}, True,
             403, "another site"),
        ]
        for path, headers, token, status, message in cases:
            with self.subTest(path=path, headers=headers, token=token):
                got, body = self.post(path, headers, token)
                self.assertEqual(status, got, body)
                self.assertIn(message, json.loads(body)["error"])
        self.assertEqual(640, self.width())
        # The page's own request, Origin and all, goes through.
        got, body = self.post("/api/config", {**as_json, "Origin": own}, True)
        self.assertEqual(200, got, body)
        self.assertEqual(320, self.width())
        self.view.json("/api/config", "POST", json.dumps({"width": 640}))

    def test_reads_need_the_token_the_page_does_not(self):
        token = self.view.token
        cases = [
            # path, status
            ("/api/camera", 403), ("/api/config", 403), ("/api/stats", 403),
            ("/api/parts/0.jpg", 403), ("/api/stream/0", 403), ("/api/snapshot/0.png", 403),
            ("/api/metadata", 403), ("/api/config?token=" + "0" * 32, 403),
            ("/api/config?token=" + token, 200), ("/api/snapshot/0.png?token=" + token, 200),
            ("/", 200),
        ]
        for path, status in cases:
            with self.subTest(path=path):
                got, _, body = self.view.request(path, token=False)
                self.assertEqual(status, got)
                if status == 403:
                    self.assertIn("token", json.loads(body)["error"])

    def test_the_host_must_be_the_servers_address(self):
        port = self.view.port
        cases = [
            # Host (None: none), status
            (f"rebind.attacker.example:{port}", 403), (f"127.0.0.1:{port + 1}", 403),
            ("127.0.0.1", 403), ("localhost", 403), (f"127.0.0.1.attacker.example:{port}", 403),
            (None, 403), (f"127.0.0.1:{port}", 200), (f"localhost:{port}", 200),
            (f"[::1]:{port}", 200),
        ]
        for host, status in cases:
            for path in ("/", "/api/config"):
                with self.subTest(host=host, path=path):
                    got, body = self.view.raw(self.view.head("GET", path, {
                        "Host": host, "Connection": "close"}))
                    self.assertEqual(status, got, body[:200])
                    if status == 403:
                        self.assertIn("is not this server's address", json.loads(body)["error"])
        got, body = self.view.raw(self.view.head("GET", "/api/config", {"Connection": "close"})
                                  .replace(b"\r\n\r\n", b"\r\nHost: attacker.example\r\n\r\n"))
        self.assertEqual(403, got, "a second Host header")

    def test_a_body_stops_at_64_kib_however_it_is_framed(self):
        rss_before = self.view.vm_rss_kib()
        chunk = b"%x\r\n" % 65536 + b" " * 65536 + b"\r\n"
        as_json = {"Content-Type": "application/json"}
        cases = [
            # path, framing headers, status
            ("/api/config", {"Transfer-Encoding": "chunked"}, 413),
            ("/api/config", {"Content-Length": 1 << 30}, 413),
            ("/api/stats", {"Transfer-Encoding": "chunked"}, 404),
        ]
        for path, framing, status in cases:
            with self.subTest(path=path, framing=framing):
                sent = 0
                with self.view.connect() as connection:
                    connection.sendall(self.view.head("POST", path, {**as_json, **framing}))
                    # Up to 1 GiB, until the answer comes.
                    while sent < 1 << 30 and not select.select([connection], [], [], 0)[0]:
                        connection.sendall(chunk)
                        sent += 65536
                    answer = connection.recv(65536)
                self.assertEqual(str(status).encode(), answer.split(b" ", 2)[1], answer[:200])
                # Refused once 64 KiB had come (what the sockets' buffers held besides).
                self.assertLess(sent, 64 << 20)
        self.assertLess(self.view.vm_rss_kib() - rss_before, 64 << 10)
        self.assertEqual(200, self.view.request("/api/stats")[0])

    def slow_clients(self, count, start=b"GET / HTTP/1.1\r\n"):
        """count connections that each sent start (a request begun, or nothing at all)."""
        clients = [self.view.connect(timeout=30) for _ in range(count)]
        for client in clients:
            client.sendall(start)
        return clients

    def test_slow_or_silent_clients_do_not_keep_the_page_from_loading(self):
        cases = [
            # connections, what each sends first, then a header line a second
            (20, b"GET / HTTP/1.1\r\n", True),
            # More than the threads and the queue together; they send nothing at all.
            (100, b"", False),
        ]
        for count, start, trickling in cases:
            with self.subTest(count=count, trickling=trickling):
                self.load_the_page_beside(self.slow_clients(count, start), trickling)

    def load_the_page_beside(self, clients, trickling):
        stop = threading.Event()

        def trickle():
            while trickling and not stop.wait(1):
                for client in clients:
                    try:
                        client.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass  # closed by the server

        thread = threading.Thread(target=trickle)
        thread.start()
        try:
            time.sleep(1.5)  # every thread of the server would be taken by now
            for path in ("/", "/api/camera", "/api/config", "/api/stats", "/api/parts/0.jpg"):
                with self.subTest(path=path):
                    self.assertEqual(200, self.view.request(path, timeout=4)[0])
        finally:
            stop.set()
            thread.join()
            for client in clients:
                client.close()

    def test_a_request_has_one_deadline_for_its_head(self):
        client, = self.slow_clients(1)
        with client:
            lines = 0
            # A header line a second: each arrives in time, the whole head does not.
            while lines < 12 and not select.select([client], [], [], 1)[0]:
                client.sendall(b"X-Slow: 1\r\n")
                lines += 1
            answer = read_whole_answer(client)
        self.assertLessEqual(lines, 7)
        self.assertIn(b"408", answer.split(b"\r\n", 1)[0])
        self.assertIn(b"the request did not arrive within 5.0 s", answer)


def read_whole_answer(client, timeout=10):
    """One HTTP answer from the client socket, head and body, however the server split its writes:
    read until the body of its Content-Length is there, the server closes, or the timeout passes."""
    client.settimeout(timeout)
    answer = b""
    while True:
        head, separator, body = answer.partition(b"\r\n\r\n")
        if separator:
            length = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
            if length and len(body) >= int(length.group(1)):
                return answer
        chunk = client.recv(65536)
        if not chunk:
            return answer
        answer += chunk


class AcquisitionFailure(unittest.TestCase):
    """A setting the camera accepts but that breaks acquisition does not end the view."""

    def test_the_page_shows_the_failure_and_the_setting_can_be_undone(self):
        view = View(FAULTY, "fail-at-gain-0")
        try:
            view.wait_for(lambda s: s["acquired"] > 0, "the first frame")
            self.assertEqual(200, view.json("/api/config", "POST", '{"gain": 0}')[0])
            stats = view.wait_for(lambda s: s["acquisition_error"], "the acquisition error")
            self.assertIn("acquireImage failed (simulated): gain is 0",
                          stats["acquisition_error"])
            view.wait_for(lambda s: s["failed"] > stats["failed"], "another try")
            self.assertEqual(200, view.json("/api/config", "POST", '{"gain": 1}')[0])
            view.wait_for(lambda s: s["acquisition_error"] is None and
                          s["acquired"] > stats["acquired"], "images again")
        finally:
            code, out, err = view.stop()
        self.assertEqual(0, code, err)
        self.assertEqual(1, err.count("gain is 0"), "a lasting failure is printed once")
        self.assertRegex(out, r"failed acquisitions [1-9]")

    def test_a_view_that_ends_failing_says_so(self):
        view = View(FAULTY, "fail-at-gain-0", "-s", "gain=0")
        view.wait_for(lambda s: s["failed"] > 0, "a failed acquisition")
        code, out, _ = view.stop()
        self.assertEqual(1, code)
        self.assertRegex(out, r"0 images .* failed acquisitions [1-9]")


class MissedFrames(unittest.TestCase):
    def test_dropped_counts_only_what_a_watching_page_missed(self):
        view = View(SIMCAM, "sim-0", "-s", "frame_rate=100")
        try:
            unwatched = view.wait_for(lambda s: s["acquired"] > 100, "frames with no page open")
            self.assertEqual(0, unwatched["dropped"])
            # A page takes at most 30 pictures a second: a 100 fps camera outruns it. On a busy
            # machine the camera may run slower, so the page asks until it has missed a frame
            # (a gap in the frame numbers), then that miss must be counted.
            number, missed, deadline = 0, False, time.monotonic() + 60
            while not missed and time.monotonic() < deadline:
                status, headers, _ = view.request(f"/api/parts/0.jpg?after={number}")
                self.assertEqual(200, status)
                previous, number = number, int(headers["X-Frame-Number"])
                missed = previous > 0 and number > previous + 1
            self.assertTrue(missed, "the page never fell behind a 100 fps camera")
            self.assertGreater(view.json("/api/stats")[1]["dropped"], 0)
        finally:
            view.stop()


class BusyReaders(unittest.TestCase):
    def test_pages_reading_the_settings_in_a_loop_do_not_stop_acquisition(self):
        view = View(SIMCAM, "sim-0", "-s", "frame_rate=30")
        try:
            def acquired_in(seconds):
                first = view.json("/api/stats")[1]["acquired"]
                time.sleep(seconds)
                return view.json("/api/stats")[1]["acquired"] - first

            view.wait_for(lambda s: s["acquired"] > 0, "the first frame")
            alone = acquired_in(2)
            # Readers in processes of their own, each on one kept-alive connection, so that
            # together they keep a settings reading waiting at the camera nearly all the time.
            loop = ("import http.client, sys\n"
                    "connection = http.client.HTTPConnection(sys.argv[1], int(sys.argv[2]))\n"
                    "while True:\n"
                    "    connection.request('GET', '/api/config',\n"
                    "                       headers={'X-Ostrel-Token': sys.argv[3]})\n"
                    "    connection.getresponse().read()\n")
            readers = [subprocess.Popen(["/usr/bin/python3", "-c", loop, view.host,
                                         str(view.port), view.token]) for _ in range(8)]
            try:
                time.sleep(0.5)
                read_along = acquired_in(2)
            finally:
                for reader in readers:
                    reader.kill()
                    reader.wait()
            self.assertGreater(read_along, alone / 2, f"{read_along} frames against {alone}")
        finally:
            view.stop()


@unittest.skipUnless(GST, "the gst plug-in was not built")
class ProgramParameters(unittest.TestCase):
    """The gst camera's 'pipeline' names programs to run: it can write and read files."""

    def test_the_page_changes_pipeline_only_when_the_command_line_allows_it(self):
        body = json.dumps({"pipeline": "videotestsrc pattern=ball"})
        cases = [
            # extra arguments, status, read-only in the configuration
            ((), 403, True),
            (("--allow-http-parameter", "pipeline"), 200, False),
        ]
        for args, status, read_only in cases:
            with self.subTest(args=args):
                view = View(GST, "pipeline", *args)
                try:
                    _, config = view.json("/api/config")
                    pipeline, = [p for p in config["parameters"]
                                 if p["parameter_name"] == "pipeline"]
                    self.assertEqual(read_only, pipeline["read_only"])
                    got, answer = view.json("/api/config", "POST", body)
                    self.assertEqual(status, got, answer)
                    if status == 403:
                        self.assertIn("'pipeline' names a program to run: the page may change it "
                                      "only when ostrel view was started with "
                                      "--allow-http-parameter pipeline", answer["error"])
                    else:
                        self.assertEqual("OK", answer["statuses"][0]["status"], answer)
                finally:
                    view.stop()


class StreamView(unittest.TestCase):
    """`ostrel view --endpoint` on what `ostrel stream` sends: pictures, no settings."""

    def test_stream(self):
        endpoint = f"tcp://127.0.0.1:{free_port()}"
        sender = subprocess.Popen([TOOL, "stream", SIMCAM, "sim-1", "--endpoint", endpoint,
                                   "--drop", "-s", "parts=2", "-d", "30"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        view = View("--endpoint", endpoint)
        try:
            stats = view.wait_for(lambda s: s["acquired"] > 2, "frames from the stream")
            self.assertEqual(["intensity", "depth"], [p["label"] for p in stats["parts"]])
            status, camera = view.json("/api/camera")
            self.assertEqual((200, "stream", False, endpoint, "RECEIVING"),
                             (status, camera["source"], camera["settings"], camera["camera"],
                              camera["status"]))
            _, _, jpeg = view.request("/api/parts/1.jpg")
            self.assertEqual((640, 480, 3), jpeg_geometry(jpeg))
            status, _, png = view.request("/api/snapshot/0.png")
            self.assertEqual((200, 640), (status, png_geometry(png)[0]))
            for method, body in [("GET", None), ("POST", "{\"width\": 320}")]:
                with self.subTest(method=method):
                    status, answer = view.json("/api/config", method, body)
                    self.assertEqual(404, status)
                    self.assertIn("a stream has no settings", answer["error"])
        finally:
            code, out, _ = view.stop()
            sender.kill()
            sender.wait()
        self.assertEqual(0, code)
        self.assertIn("images in", out)


class CommandLine(unittest.TestCase):
    def run_tool(self, *args):
        return subprocess.run([TOOL, "view", *args], capture_output=True, text=True, timeout=30)

    def test_usage_errors(self):
        cases = [
            ((), "give PLUGIN CAMERA, or --endpoint"),
            ((SIMCAM, "sim-0", "--endpoint", "tcp://127.0.0.1:1"), "not both"),
            (("--endpoint", "tcp://127.0.0.1:1", "-s", "width=320"), "belong to a camera"),
            ((SIMCAM, "sim-0", "--port", "65536"), "a TCP port from 0"),
            ((SIMCAM, "sim-0", "--port", "-1"), "a TCP port from 0"),
            ((SIMCAM,), "give the camera id after the plug-in: ostrel view PLUGIN CAMERA"),
            ((SIMCAM, "sim-0", "--allow-http-parameter", "width"),
             "--allow-http-parameter 'width': not a parameter that names a program to run of "
             "the plug-in 'simcam'"),
            (("--endpoint", "tcp://127.0.0.1:1", "--allow-http-parameter", "pipeline"),
             "belongs to a camera"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assertEqual(2, result.returncode, result.stderr)
                self.assertIn(message, result.stderr)

    def test_port_taken(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            result = self.run_tool(SIMCAM, "sim-0", "--port", str(port))
        self.assertEqual(1, result.returncode)
        self.assertIn(f"cannot listen on 127.0.0.1 port {port}", result.stderr)

    def test_refused_startup_setting(self):
        result = self.run_tool(SIMCAM, "sim-0", "-s", "width=321", "--port", "0")
        self.assertEqual(1, result.returncode)
        self.assertIn("multiple of the increment", result.stderr)

    def test_other_address_warns_and_duration_ends(self):
        # 127.0.0.2 is loopback too, but not the default: the warning must come all the same.
        view = View(SIMCAM, "sim-0", "--bind", "127.0.0.2", "-d", "1", "--json")
        out, err = view.process.communicate(timeout=20)
        err = "".join(view.startup) + err
        code = view.process.returncode
        self.assertEqual(0, code)
        self.assertIn("warning: listening on 127.0.0.2: anyone who can reach this address can "
                      "watch the images and change the camera's settings", err)
        self.assertIn("ostrel view: http://127.0.0.2:", err)
        summary = json.loads(out)  # all of standard output: the page's address is not there
        self.assertGreater(summary["images"], 0)
        # No page was open: nothing was shown, and so nothing was missed either.
        self.assertEqual((0, 0, 0), (summary["shown"], summary["dropped"], summary["failed"]))

    def test_ctrl_c_stops_cleanly_while_a_stream_is_open(self):
        view = View(SIMCAM, "sim-0")
        with view.connect() as connection:
            connection.sendall(view.head("GET", "/api/stream/0"))
            self.assertTrue(connection.recv(100))
            code, out, err = view.stop()
        self.assertEqual(0, code, err)
        self.assertRegex(out, r"ostrel view: \d+ images in [\d.]+ s")


if __name__ == "__main__":
    unittest.main()
