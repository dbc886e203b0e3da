#!/usr/bin/env python3
"""Runs a command so that nothing it starts can outlive it unnoticed.

    reaper.py COMMAND [ARG...]

This process becomes the reaper of every orphan among the command's
descendants, so a server that was left running, daemonized or not, ends up
as its child instead of init's. Every process also carries SKYLARK_TEST_RUN
in its environment (unless a server scrubbed it). When the command has
ended, whatever of either kind is still there is listed, stopped (SIGTERM,
then SIGKILL) and makes the run fail with status 1, or the command's own
status when that already was a failure.

INT, TERM and HUP are passed on to the command. Once it has ended after
one, everything of the run still going gets SIGTERM (the test scripts stop
their servers on it) and a while to finish before anything counts as left.
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
MARKER = "SKYLARK_TEST_RUN"


def stat(pid):
    """(state, ppid, start) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            line = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    fields = line[line.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), fields[19]


def has_marker(pid, token):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f"{MARKER}={token}".encode() in f.read().split(b"\0")
    except OSError:
        return False


def reap():
    """Collects every child that has ended; orphans become ours."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def leftovers(token):
    """Processes that are ours: descendants, or started under the marker."""
    me = os.getpid()
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = stat(int(name))
            if st and st[0] not in ("Z", "X"):
                table[int(name)] = st
    ours = {p for p in table if p != me and has_marker(p, token)}
    grown = True
    while grown:
        grown = False
        for p, st in table.items():
            if p not in ours and p != me and (st[1] == me or st[1] in ours):
                ours.add(p)
                grown = True
    return {p: table[p][2] for p in ours}


def wait_gone(procs, secs):
    """Waits until the processes ended; returns those still there."""
    deadline = time.monotonic() + secs
    while True:
        reap()
        left = {p: s for p, s in procs.items() if (st := stat(p)) and st[2] == s and st[0] not in ("Z", "X")}
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(0.1)


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("reaper: cannot become a subreaper:", os.strerror(ctypes.get_errno()), file=sys.stderr)
        return 2
    token = f"{os.getpid()}.{time.time_ns()}"
    env = dict(os.environ, **{MARKER: token})

    interrupted = []

    def forward(signum, _frame):
        interrupted.append(signum)
        if child is not None:
            try:
                child.send_signal(signum)
            except ProcessLookupError:
                pass

    child = None
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, forward)
    child = subprocess.Popen(sys.argv[1:], env=env)
    # Orphans that end while the command runs are collected on the way.
    while True:
        pid, wstatus = os.waitpid(-1, 0)
        if pid == child.pid:
            status = os.waitstatus_to_exitcode(wstatus)
            child.returncode = status
            break
    reap()

    if interrupted:
        # The command's children may sit in sessions of their own, out of
        # reach of a Ctrl-C: whatever of the run is still going is told to
        # stop now, and the scripts get time to stop their servers the
        # normal way before anything counts as left.
        going = leftovers(token)
        for p in going:
            try:
                os.kill(p, signal.SIGTERM)
            except ProcessLookupError:
                pass
        left = wait_gone(going, 60)
    else:
        # A moment for what was already on its way out.
        left = wait_gone(leftovers(token), 2)
    if left:
        print(f"reaper: {len(left)} process(es) started by '{' '.join(sys.argv[1:])}' still running:",
              file=sys.stderr)
        sys.stderr.flush()
        subprocess.run(["ps", "-o", "pid,ppid,pgid,sid,user,etime,args", "-p",
                        ",".join(str(p) for p in sorted(left))], stdout=sys.stderr)
        for p in left:
            try:
                os.kill(p, signal.SIGTERM)
            except ProcessLookupError:
                pass
        left = wait_gone(left, 10)
        for p in left:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        left = wait_gone(left, 10)
        if left:
            print(f"reaper: still running after SIGKILL: {sorted(left)}", file=sys.stderr)
        print("reaper: FAIL: the run left processes behind (stopped now)", file=sys.stderr)
        return status if status > 0 else 1
    if status < 0:
        return 128 - status
    return status


if __name__ == "__main__":
    sys.exit(main())
