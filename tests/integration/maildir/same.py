#!/usr/bin/env python3
"""same.py [--subset] MAILDIR EXPECTED_DIR [MUTT_OUTPUT]

Python's mailbox.Maildir reads every message of MAILDIR; the messages must
be, byte for byte and each exactly once, the files of EXPECTED_DIR. With
MUTT_OUTPUT (messages mutt piped, each followed by a line holding \\x01) the
same holds for what mutt read. Also: nothing is left in tmp/. With
--subset (a run that was killed): every message is whole and one of the
expected ones, none twice."""
import collections
import mailbox
import os
import sys


def fail(text):
    print("FAIL:", text)
    sys.exit(1)


args = sys.argv[1:]
subset = args[:1] == ["--subset"]
if subset:
    args = args[1:]
box_path, expected_dir = args[0], args[1]
expected = collections.Counter()
for name in os.listdir(expected_dir):
    with open(os.path.join(expected_dir, name), "rb") as f:
        expected[f.read()] += 1

box = mailbox.Maildir(box_path, factory=None, create=False)
got = collections.Counter(box.get_bytes(key) for key in box.keys())
if subset:
    extra = got - expected
    if extra:
        fail("%s: %d messages that are not whole expected ones, or twice" % (box_path, sum(extra.values())))
    print("ok", box_path, sum(got.values()), "of", sum(expected.values()))
    sys.exit(0)
if got != expected:
    fail("%s: %d messages, %d expected; %d differ"
         % (box_path, sum(got.values()), sum(expected.values()), sum((got - expected).values())))
if os.listdir(os.path.join(box_path, "tmp")):
    fail("%s: files left in tmp/" % box_path)

if len(args) > 2:
    with open(args[2], "rb") as f:
        piped = f.read()
    parts = piped.split(b"\x01\n")
    if parts and parts[-1] == b"":
        parts.pop()
    # mutt ends every piped message with its separator; a message without a
    # final line end gets one before it.
    seen = collections.Counter(parts)
    if seen != expected:
        fail("mutt read %d messages of %s, %d expected; %d differ"
             % (len(parts), box_path, sum(expected.values()), sum((seen - expected).values())))
print("ok", box_path, sum(got.values()))
