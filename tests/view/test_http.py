#!/usr/bin/python3
"""`ostrel view` over HTTP: every endpoint of its API, every kind of bad request (each answered
with a 4xx and a message, and changing nothing), viewing a stream, the command line and Ctrl-C.

Run by CTest with OSTREL_TOOL and OSTREL_SIMCAM set; on its own:

    OSTREL_TOOL=build/release/bin/ostrel \\
    OSTREL_SIMCAM=build/release/plugins/libostrel-simcam.so \\
    /usr/bin/python3 tests/view/test_http.py -v
"""

import json
import socket
import subprocess
import unittest

from viewtools import SIMCAM, TOOL, View, free_port, jpeg_geometry, png_geometry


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
        with socket.create_connection(("127.0.0.1", int(self.view.base.rsplit(":", 1)[1])),
                                      timeout=10) as connection:
            connection.sendall(b"GET /api/stream/0 HTTP/1.1\r\nHost: x\r\n\r\n")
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
        code = view.process.returncode
        self.assertEqual(0, code)
        self.assertIn("warning: listening on 127.0.0.2: anyone who can reach this address can "
                      "watch the images and change the camera's settings", err)
        summary = json.loads(out)
        self.assertGreater(summary["images"], 0)
        # The last frame is neither shown nor dropped yet when the view ends.
        self.assertIn(summary["images"] - summary["shown"] - summary["dropped"], (0, 1))

    def test_ctrl_c_stops_cleanly_while_a_stream_is_open(self):
        view = View(SIMCAM, "sim-0")
        with socket.create_connection(("127.0.0.1", int(view.base.rsplit(":", 1)[1])),
                                      timeout=10) as connection:
            connection.sendall(b"GET /api/stream/0 HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(connection.recv(100))
            code, out, err = view.stop()
        self.assertEqual(0, code, err)
        self.assertRegex(out, r"ostrel view: \d+ images in [\d.]+ s")


if __name__ == "__main__":
    unittest.main()
