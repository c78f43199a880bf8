"""What the page benchmarks measure of the program's processes: memory and instruction counts."""

import re
import signal
import subprocess
import time

from desktop import children_of


def memory_kib(pids):
    """The unique (USS), proportional (PSS) and resident (RSS) set sizes of the processes together, in KiB."""
    total = {"uss": 0, "pss": 0, "rss": 0}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                fields = dict(re.findall(r"^(\w+):\s+(\d+) kB", f.read(), re.M))
        except OSError:
            continue  # a process that has ended meanwhile
        total["uss"] += int(fields.get("Private_Clean", 0)) + int(fields.get("Private_Dirty", 0))
        total["pss"] += int(fields.get("Pss", 0))
        total["rss"] += int(fields.get("Rss", 0))
    return total


def web_process(program_pid):
    """The program's WebKit web process."""
    for pid in children_of(program_pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    return pid
        except OSError:
            continue
    raise SystemExit("the program has no web process")


class Instructions:
    """Counts the user-space instructions of one process while the block runs (perf stat): a figure
    that does not move with the load of a shared machine. count stays None when perf cannot count."""

    def __init__(self, pid):
        self.pid = pid
        self.count = None

    def __enter__(self):
        self.perf = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "instructions:u", "-p", str(self.pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(0.2)  # perf has attached before the measured work begins
        return self

    def __exit__(self, *exc):
        self.perf.send_signal(signal.SIGINT)
        _, errors = self.perf.communicate(timeout=30)
        for line in errors.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2].startswith("instructions") and fields[0].isdigit():
                self.count = int(fields[0])

    def per(self, turns, unit="each"):
        if self.count is None:
            return "instructions not counted"
        return f"{self.count / turns / 1e6:.1f} M instructions {unit}"
