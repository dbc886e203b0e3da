#!/usr/bin/env python3
"""A TCP relay on loopback that delays each direction by a fixed time, as a
long link would: every piece read is written on DELAY ms after it arrived,
in order, without holding back the pieces behind it (the link's latency,
not a narrower pipe). Any number of connections, one after another or at
once, in one process.

Both of its sockets send without Nagle's delay: a relay that held a small
write back until the peer acknowledged the one before would add waits of
its own (the peer's delayed acknowledgement, up to 40 ms) that no link has,
and would charge them to whichever client writes in small pieces. What
each end does about Nagle is its own affair and still shows.

  latencyrelay.py PORTFILE TARGETPORT DELAY_MS

listens on 127.0.0.1 at a free port, writes that port to PORTFILE once it
listens, and forwards every connection to 127.0.0.1:TARGETPORT. A side that
closes is closed on the other side once what it sent has been delivered.
"""
import heapq
import os
import selectors
import socket
import sys
import time

CHUNK = 256 * 1024
# A direction whose undelivered bytes pass this stops being read until they
# drop below it: the relay's memory stays bounded whatever flows through.
HOLD = 8 * 1024 * 1024


class Direction:
    """Bytes read from src, to be written to dst when due."""

    def __init__(self, src, dst):
        self.src, self.dst = src, dst
        self.queue = []  # [due, bytes], in arrival order
        self.held = 0
        self.eof = False  # src has closed: dst is shut once queue is empty
        self.done = False


class Relay:
    def __init__(self, listen, target, delay):
        self.sel = selectors.DefaultSelector()
        self.listen, self.target, self.delay = listen, target, delay
        self.sel.register(listen, selectors.EVENT_READ, None)
        self.timers = []  # (due, seq, direction): when a direction has bytes due
        self.seq = 0
        self.reading = {}  # socket -> Direction it feeds
        self.writing = {}  # socket -> Direction that writes to it
        self.pairs = {}  # socket -> (both directions of its connection)

    def accept(self):
        client, _ = self.listen.accept()
        try:
            server = socket.create_connection(("127.0.0.1", self.target))
        except OSError:
            client.close()
            return
        for s in (client, server):
            s.setblocking(False)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        up, down = Direction(client, server), Direction(server, client)
        self.reading[client], self.reading[server] = up, down
        self.writing[server], self.writing[client] = up, down
        self.pairs[client] = self.pairs[server] = (up, down)
        self.update(client)
        self.update(server)

    def update(self, s):
        """Registers s for what it waits for now."""
        if s not in self.pairs:
            return
        events = 0
        r, w = self.reading[s], self.writing[s]
        if not r.eof and r.held < HOLD:
            events |= selectors.EVENT_READ
        if w.queue and w.queue[0][0] <= time.monotonic():
            events |= selectors.EVENT_WRITE
        key = self.sel.get_map().get(s)
        if events == 0:
            if key:
                self.sel.unregister(s)
        elif key is None:
            self.sel.register(s, events, None)
        elif key.events != events:
            self.sel.modify(s, events, None)

    def timer(self, d, due):
        self.seq += 1
        heapq.heappush(self.timers, (due, self.seq, d))

    def read(self, s):
        d = self.reading[s]
        try:
            data = s.recv(CHUNK)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        due = time.monotonic() + self.delay
        if data:
            d.queue.append([due, data])
            d.held += len(data)
        else:
            d.eof = True
            d.queue.append([due, b""])  # the close, delivered in its turn
        self.timer(d, due)
        self.update(s)

    def write(self, s):
        d = self.writing[s]
        now = time.monotonic()
        while d.queue and d.queue[0][0] <= now:
            data = d.queue[0][1]
            if not data:
                d.queue.pop(0)
                d.done = True
                try:
                    s.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                break
            try:
                n = s.send(data)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                self.close(s)
                return
            d.held -= n
            if n < len(data):
                d.queue[0][1] = data[n:]
                break
            d.queue.pop(0)
        if all(x.done for x in self.pairs[s]):
            self.close(s)
            return
        self.update(s)
        self.update(d.src)

    def close(self, s):
        for d in self.pairs.get(s, ()):
            for x in (d.src, d.dst):
                if x in self.pairs:
                    if self.sel.get_map().get(x):
                        self.sel.unregister(x)
                    del self.pairs[x]
                    x.close()

    def run(self):
        while True:
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, d = heapq.heappop(self.timers)
                if d.dst in self.pairs:
                    self.update(d.dst)
            timeout = max(0.0, self.timers[0][0] - now) if self.timers else None
            for key, events in self.sel.select(timeout):
                s = key.fileobj
                if s is self.listen:
                    self.accept()
                    continue
                if events & selectors.EVENT_WRITE and s in self.pairs:
                    self.write(s)
                if events & selectors.EVENT_READ and s in self.pairs:
                    self.read(s)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: latencyrelay.py PORTFILE TARGETPORT DELAY_MS")
    portfile, target, delay_ms = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    listen = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listen.bind(("127.0.0.1", 0))
    listen.listen(64)
    listen.setblocking(False)
    with open(portfile + ".tmp", "w") as f:
        f.write("%d\n" % listen.getsockname()[1])
    os.rename(portfile + ".tmp", portfile)
    Relay(listen, target, delay_ms / 1000.0).run()


if __name__ == "__main__":
    main()
