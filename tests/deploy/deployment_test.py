#!/usr/bin/python3
"""The deployment of docs/guides/deployment.md across machines: a camera host, two worker hosts
and a subscriber host, each a network namespace on one LAN (lan.py). The camera host runs
`ostrel stream simcam sim-0` on a shm:// endpoint, for a local `ostrel record` (lossless) and a
local `ostrel receive --policy latest`, on a tcp:// PUSH endpoint, whose images the workers share
(`ostrel receive`), and on a tcp:// PUB endpoint that the subscriber hears (`ostrel receive
--sub`). Blocking mode loses nothing: the workers together get every image exactly once (the
frame numbers of the images they saved are disjoint and complete), each gets a share, the
subscriber gets every image sent after it subscribed, the recording holds every frame, and the
stream's summary accounts for every image on every endpoint. The PUSH and the PUB stream also
run alone, each on one endpoint, and a worker killed in the middle of a PUSH stream leaves the
images after it to the other one.

Exits with 77 (skipped), saying why, when network namespaces cannot be made (not root, no `ip`,
no permission). Run by CTest (deployment_test); by hand, as root:

    OSTREL_TOOL=build/release/bin/ostrel OSTREL_PLUGIN_PATH=build/release/plugins \\
    /usr/bin/python3 tests/deploy/deployment_test.py -v
"""

import json
import os
import pathlib
import re
import shutil
import sys
import tempfile
import time
import unittest

import lan

try:
    import h5py
except ImportError:  # the recorder's own account stands in for reading the file back
    h5py = None

SKIPPED = 77
TOOL = os.path.abspath(os.environ.get("OSTREL_TOOL", "ostrel"))
HOSTS = ["camera", "worker-1", "worker-2", "subscriber"]
PORT = 5700
COUNT = 60
# Small images at a rate that keeps the run short and lets both workers connect before most of
# the images are sent.
CAMERA = ["simcam", "sim-0", "-s", "width=64", "-s", "height=48", "-s", "frame_rate=100"]
# A worker ends this long after its last image, or after its start when none came: long enough
# for the stream to load its plug-in and connect the camera.
IDLE_SECONDS = "4"
LIMIT = 40  # seconds any one command may take


def recorded_frames(path):
    """The frame numbers of every frame of every segment of a recording."""
    with h5py.File(path, "r") as recording:
        return sorted(int(number) for index in range(int(recording.attrs["segments"]))
                      for number in recording[f"segment_{index}"]["frames"]["number"])


def await_path(path, process, what):
    """Waits until path exists, while process runs."""
    deadline = time.monotonic() + LIMIT
    while not path.exists():
        assert process.poll() is None, f"{what} ended before {path} appeared"
        assert time.monotonic() < deadline, f"{path} did not appear within {LIMIT} s"
        time.sleep(0.05)


def await_text(path, text, process, what):
    """Waits until the file path (a process's standard error) holds text, while process runs."""
    deadline = time.monotonic() + LIMIT
    while text not in (path.read_text() if path.exists() else ""):
        assert process.poll() is None, f"{what} ended: {path.read_text()}"
        assert time.monotonic() < deadline, f"{what} did not say '{text}' within {LIMIT} s"
        time.sleep(0.05)


def saved_frames(folder):
    """The frame numbers of the images `receive --save` wrote into folder
    (<camera>-<frame>.json each)."""
    frames = []
    for path in folder.glob("*.json"):
        found = re.fullmatch(r"sim-0-(\d+)\.json", path.name)
        assert found, path.name
        frames.append(int(found.group(1)))
    return sorted(frames)


class DeploymentTest(unittest.TestCase):
    """A fresh LAN of the four hosts and a temporary folder for each test."""

    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="ostrel-deploy-test-"))
        self.addCleanup(shutil.rmtree, self.folder)
        self.lan = lan.Lan(HOSTS)
        self.addCleanup(self.lan.remove)
        self.lan.create()
        self.camera = self.lan.addresses["camera"]

    def tool(self, host, *arguments, **popen):
        return self.lan.start(host, [TOOL, *map(str, arguments)], **popen)

    def finish(self, process, name):
        """The JSON summary of a command that ended with exit code 0."""
        stdout, stderr = process.communicate(timeout=LIMIT)
        if stderr is None:
            stderr = (self.folder / f"{name}.err").read_text()
        self.assertEqual(process.returncode, 0, f"{name}: {stderr}")
        return json.loads(stdout)

    def logged(self, name):
        """popen arguments that send standard error to the file <name>.err of the folder."""
        log = open(self.folder / f"{name}.err", "w", encoding="utf-8")
        self.addCleanup(log.close)
        return {"stderr": log}

    def receiver(self, host, *arguments, idle=IDLE_SECONDS):
        """`ostrel receive` on host, saving into a folder of its own, ending idle seconds after
        its last image; returns (process, folder)."""
        folder = self.folder / host
        return self.tool(host, "receive", *arguments, "--save", folder, "-t", idle,
                         "--json"), folder

    def worker(self, host, endpoint):
        return self.receiver(host, "--endpoint", endpoint)

    def check_workers(self, workers):
        """Each worker got a share, and together they got every image exactly once."""
        shares = []
        for process, folder in workers:
            summary = self.finish(process, folder.name)
            frames = saved_frames(folder)
            self.assertEqual((summary["images"], summary["bad_messages"], summary["unsaved"]),
                             (len(frames), 0, 0))
            shares.append(frames)
        self.assertTrue(all(shares), f"a worker got no image: {list(map(len, shares))}")
        self.assertFalse(set(shares[0]) & set(shares[1]), "an image reached both workers")
        self.assertEqual(sorted(shares[0] + shares[1]), list(range(1, COUNT + 1)))

    def test_one_camera_host_feeds_every_consumer(self):
        base = self.folder
        # The plug-in in a helper process (the default), whose parts are in shared memory from
        # the start, and in the tool's process, whose arrays the stream puts there.
        for mode, flags in (("isolated", []), ("in-process", ["--in-process"])):
            with self.subTest(mode):
                self.folder = base / mode
                self.folder.mkdir()
                self.deploy(flags)

    def deploy(self, flags):
        """The whole deployment with the stream's plug-in flags, in self.folder."""
        socket = self.folder / "camera.sock"
        local = f"shm://{socket}"
        push, pub = f"tcp://{self.camera}:{PORT}", f"tcp://{self.camera}:{PORT + 1}"
        # The stream waits for it (it has a count), so the subscriber hears all images: it ends
        # with the last, and its time limit is only a safety net.
        subscriber, heard = self.receiver("subscriber", "--sub", "--endpoint", pub, "-n", COUNT,
                                          idle=LIMIT / 2)
        # With a count the stream waits for the first consumer of the socket and for the first
        # subscriber before it acquires anything.
        stream = self.tool("camera", "stream", *flags, *CAMERA, "--endpoint", local, "--endpoint",
                           push, "--pub-endpoint", pub, "-n", COUNT, "-d", 30, "--json",
                           **self.logged("stream"))
        await_path(socket, stream, "the stream")
        # Started now, so that their time without an image is not the stream's start: the stream
        # waits for the recorder, and they connect while it does.
        workers = [self.worker(host, push) for host in ("worker-1", "worker-2")]
        recording = self.folder / "camera.h5"
        recorder = self.tool("camera", "record", "--endpoint", local, "-n", COUNT, "-o",
                             recording, "--json", **self.logged("record"))
        # The view comes once the recorder is the socket's first consumer: the stream starts
        # with the first, and the recorder must not miss an image.
        await_text(self.folder / "record.err", "connected to", recorder, "the recorder")
        # The view ends when the stream does (the socket closes): its time limit is a safety net.
        view = self.tool("camera", "receive", "--endpoint", local, "--policy", "latest", "-t",
                         LIMIT / 2, "--json", **self.logged("view"))

        account = self.finish(stream, "stream")
        self.assertEqual((account["sent"], account["dropped"], account["undelivered"]),
                         (COUNT, 0, 0))
        endpoints = {entry["endpoint"]: entry for entry in account["endpoints"]}
        self.assertEqual(list(endpoints), [local, push, pub])
        for entry in endpoints.values():
            self.assertEqual((entry["sent"], entry["dropped"], entry["undelivered"]),
                             (COUNT, 0, 0), entry)
        self.assertEqual((endpoints[pub]["subscribers"], endpoints[pub]["unheard"]), (1, 0))
        # Either way the parts are in shared memory: none was copied.
        self.assertEqual(endpoints[local]["copied_parts"], 0)

        self.check_workers(workers)
        self.finish(subscriber, "subscriber")
        self.assertEqual(saved_frames(heard), list(range(1, COUNT + 1)))

        recorded = self.finish(recorder, "record")
        self.assertEqual((recorded["acquired"], recorded["written"], recorded["dropped"],
                          recorded["frames_missing"]), (COUNT, COUNT, 0, 0))
        if h5py is not None:
            self.assertEqual(recorded_frames(recording), list(range(1, COUNT + 1)))
        seen = self.finish(view, "view")
        self.assertEqual(seen["bad_messages"], 0)
        self.assertGreater(seen["images"], 0)

        by_pid = {consumer["pid"]: consumer for consumer in endpoints[local]["consumers"]}
        self.assertEqual(
            {pid: (c["policy"], c["delivered"], c["dropped"]) for pid, c in by_pid.items()},
            {recorder.pid: ("lossless", COUNT, 0), view.pid: ("latest", seen["images"], 0)})
        self.assertEqual(by_pid[view.pid]["skipped"], seen["skipped"])

    def test_workers_share_a_push_stream_and_each_image_reaches_one(self):
        endpoint = f"tcp://{self.camera}:{PORT}"
        workers = [self.worker(host, endpoint) for host in ("worker-1", "worker-2")]
        stream = self.tool("camera", "stream", "--in-process", *CAMERA, "--endpoint", endpoint,
                           "-n", COUNT, "--json")
        account = self.finish(stream, "stream")
        self.assertEqual((account["sent"], account["dropped"], account["undelivered"]),
                         (COUNT, 0, 0))
        self.check_workers(workers)

    def test_a_killed_worker_leaves_the_images_after_it_to_the_other(self):
        endpoint = f"tcp://{self.camera}:{PORT}"
        (killed, killed_folder), (survivor, folder) = [
            self.worker(host, endpoint) for host in ("worker-1", "worker-2")]
        count = 3 * COUNT
        stream = self.tool("camera", "stream", *CAMERA, "-s", "frame_rate=60", "--endpoint",
                           endpoint, "-n", count, "--json")
        deadline = time.monotonic() + LIMIT
        while len(list(killed_folder.glob("*.json"))) < 10:
            self.assertIsNone(stream.poll(), "the stream ended before a worker was killed")
            self.assertLess(time.monotonic(), deadline, "the worker to kill got no 10 images")
            time.sleep(0.02)
        killed.kill()
        # The stream neither fails nor waits for the dead worker: the other one takes every image
        # from shortly after the kill on (what was on its way to the dead one is lost with it).
        account = self.finish(stream, "stream")
        self.assertEqual((account["sent"], account["dropped"]), (count, 0))
        self.finish(survivor, "worker-2")
        tail = range(2 * count // 3, count + 1)
        self.assertLessEqual(set(tail), set(saved_frames(folder)))

    def test_subscriber_hears_every_image_after_it_subscribed(self):
        endpoint = f"tcp://{self.camera}:{PORT}"
        subscriber, folder = self.receiver("subscriber", "--sub", "--endpoint", endpoint)
        # With a count the stream waits for its first subscriber (within -d) before acquiring.
        stream = self.tool("camera", "stream", *CAMERA, "--pub", "--endpoint", endpoint, "-n",
                           COUNT, "-d", 30, "--json")
        account = self.finish(stream, "stream")
        self.assertEqual((account["sent"], account["subscribers"]), (COUNT, 1))
        self.finish(subscriber, "subscriber")
        frames = saved_frames(folder)
        self.assertEqual(frames, list(range(account["unheard"] + 1, COUNT + 1)))


def main():
    try:
        lan.check_available()
    except lan.LanUnavailable as reason:
        print(f"deployment_test: skipped: {reason}", file=sys.stderr)
        return SKIPPED
    lan.remove_stale()
    program = unittest.main(exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
