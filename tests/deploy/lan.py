"""Hosts of a small LAN made of network namespaces, for tests that run the tool on several
machines of one network.

Each host is a namespace with one interface, eth0, at 10.77.0.N/24; a further namespace holds the
bridge that joins them, so nothing is added to the namespace the test runs in. The names carry
the test's process id, so parallel runs do not meet, and each run has a network of its own (the
same addresses in two runs never see each other). remove() deletes every namespace, and with them
their interfaces; it also ends the processes the hosts still run.
"""

import os
import re
import shutil
import signal
import subprocess

SUBNET = "10.77.0"


class LanUnavailable(Exception):
    """Network namespaces cannot be made here (not root, no `ip`, no permission)."""


def _ip(*arguments):
    run = subprocess.run(["ip", *arguments], capture_output=True, text=True, timeout=20,
                         check=False)
    if run.returncode != 0:
        raise LanUnavailable(f"ip {' '.join(arguments)}: {run.stderr.strip()}")


def check_available():
    """Raises LanUnavailable, with the reason, when namespaces cannot be made."""
    if shutil.which("ip") is None:
        raise LanUnavailable("the ip command (Debian: iproute2) is not installed")
    if os.geteuid() != 0:
        raise LanUnavailable("making network namespaces takes root")
    probe = f"ostrel-{os.getpid()}-probe"
    _ip("netns", "add", probe)
    _ip("netns", "delete", probe)


def remove_stale():
    """Deletes the namespaces that a run killed before its clean-up left (a time limit's
    SIGKILL): those named as a Lan names them, of a process that is gone."""
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=20,
                             check=False).stdout
    for name in re.findall(r"^(ostrel-(\d+)-\S+)", listing, flags=re.M):
        namespace, pid = name
        if not os.path.exists(f"/proc/{pid}"):
            subprocess.run(["ip", "netns", "delete", namespace], capture_output=True,
                           timeout=20, check=False)


class Lan:
    """Hosts by name, each with its address: Lan(["camera", "worker-1"]) gives camera
    10.77.0.1 and worker-1 10.77.0.2."""

    def __init__(self, hosts):
        self.prefix = f"ostrel-{os.getpid()}"
        self.addresses = {host: f"{SUBNET}.{index}" for index, host in enumerate(hosts, 1)}
        self.namespaces = []
        self.processes = []

    def namespace(self, host):
        return f"{self.prefix}-{host}"

    def create(self):
        """Makes the bridge and every host; on a failure, remove() deletes what was made."""
        switch = self._add_namespace("lan")
        _ip("-n", switch, "link", "add", "br0", "type", "bridge")
        _ip("-n", switch, "link", "set", "br0", "up")
        for index, (host, address) in enumerate(self.addresses.items(), 1):
            namespace = self._add_namespace(host)
            port = f"port{index}"
            _ip("link", "add", "eth0", "netns", namespace, "type", "veth", "peer", "name", port,
                "netns", switch)
            _ip("-n", switch, "link", "set", port, "master", "br0", "up")
            _ip("-n", namespace, "addr", "add", f"{address}/24", "dev", "eth0")
            _ip("-n", namespace, "link", "set", "eth0", "up")
            _ip("-n", namespace, "link", "set", "lo", "up")

    def _add_namespace(self, name):
        namespace = f"{self.prefix}-{name}"
        _ip("netns", "add", namespace)
        self.namespaces.append(namespace)
        return namespace

    def start(self, host, command, **popen):
        """Starts command on host (its output piped unless popen says otherwise)."""
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        process = subprocess.Popen(["ip", "netns", "exec", self.namespace(host), *command],
                                   text=True, **popen)
        self.processes.append(process)
        return process

    def remove(self):
        """Ends the processes still running (SIGKILL) and deletes every namespace."""
        for process in self.processes:
            if process.poll() is None:
                process.send_signal(signal.SIGKILL)
            process.communicate()
        errors = []
        for namespace in reversed(self.namespaces):
            run = subprocess.run(["ip", "netns", "delete", namespace], capture_output=True,
                                 text=True, timeout=20, check=False)
            if run.returncode != 0:
                errors.append(run.stderr.strip())
        self.namespaces.clear()
        if errors:
            raise RuntimeError("; ".join(errors))
