#!/usr/bin/python3
"""The deployment of docs/guides/deployment.md across machines: a camera host, two worker hosts
and a subscriber host, each a network namespace on one LAN (lan.py). The camera host runs
`ostrel stream simcam sim-0`; the workers take the images of a PUSH stream between them with
`ostrel receive`, the subscriber hears a PUB stream with `ostrel receive --sub`. Blocking mode
loses nothing: the workers together get every image exactly once (the frame numbers of the
images they saved are disjoint and complete), each gets a share, the subscriber gets every image
sent after it subscribed, and the stream's summary accounts for every image.

Exits with 77 (skipped), saying why, when network namespaces cannot be made (not root, no `ip`,
no permission). Run by CTest (deployment_test); by hand, as root:

    OSTREL_TOOL=build/release/bin/ostrel OSTREL_PLUGIN_PATH=build/release/plugins \\
    /usr/bin/python3 tests/deploy/deployment_test.py -v
"""

import json
import os
import pathlib
import re
import sys
import tempfile
import unittest

import lan

SKIPPED = 77
TOOL = os.path.abspath(os.environ.get("OSTREL_TOOL", "ostrel"))
HOSTS = ["camera", "worker-1", "worker-2", "subscriber"]
PORT = 5700
COUNT = 60
# Small images at a rate that keeps the run short and lets both workers connect before most of
# the images are sent.
CAMERA = ["simcam", "sim-0", "-s", "width=64", "-s", "height=48", "-s", "frame_rate=100"]
# A receiver ends this long after its last image (it starts before the stream, and its first
# image comes once the camera host's plug-in is loaded and the camera connected).
IDLE_SECONDS = "4"
LIMIT = 40  # seconds any one command may take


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
        self.addCleanup(self._remove_folder)
        self.lan = lan.Lan(HOSTS)
        self.addCleanup(self.lan.remove)
        self.lan.create()
        self.camera = self.lan.addresses["camera"]

    def _remove_folder(self):
        for path in sorted(self.folder.rglob("*"), reverse=True):
            path.rmdir() if path.is_dir() else path.unlink()
        self.folder.rmdir()

    def tool(self, host, *arguments):
        return self.lan.start(host, [TOOL, *map(str, arguments)])

    def finish(self, process, name):
        """The JSON summary of a command that ended with exit code 0."""
        stdout, stderr = process.communicate(timeout=LIMIT)
        self.assertEqual(process.returncode, 0, f"{name}: {stderr}")
        return json.loads(stdout)

    def receiver(self, host, *arguments):
        """`ostrel receive` on host, saving into a folder of its own; returns (process, folder)."""
        folder = self.folder / host
        return self.tool(host, "receive", *arguments, "--save", folder, "-t", IDLE_SECONDS,
                         "--json"), folder

    def worker(self, host, endpoint):
        return self.receiver(host, "--endpoint", endpoint)

    def test_workers_share_a_push_stream_and_each_image_reaches_one(self):
        endpoint = f"tcp://{self.camera}:{PORT}"
        workers = [self.worker(host, endpoint) for host in ("worker-1", "worker-2")]
        stream = self.tool("camera", "stream", *CAMERA, "--endpoint", endpoint, "-n", COUNT,
                           "--json")
        account = self.finish(stream, "stream")
        self.assertEqual((account["sent"], account["dropped"], account["undelivered"]),
                         (COUNT, 0, 0))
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
    program = unittest.main(exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
