"""What the page benchmarks measure of the program's processes: memory and CPU time."""

import os
import re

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


class CpuTime:
    """The CPU time that one process's threads take while the block runs, from the scheduler's own
    count (/proc/PID/task/*/schedstat, in ns): unlike wall time, it does not count the time the
    process waits while others run on a shared machine. This machine's processor counters are out
    of reach (perf has no instruction count here), so this is the load-steady figure."""

    def __init__(self, pid):
        self.pid = pid
        self.seconds = None

    def _ns(self):
        total = 0
        for task in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except OSError:
                continue  # a thread that has ended meanwhile
        return total

    def __enter__(self):
        self.start = self._ns()
        return self

    def __exit__(self, *exc):
        self.seconds = (self._ns() - self.start) / 1e9

    def per(self, turns):
        return f"{self.seconds / turns * 1000:.1f} ms of CPU each"
