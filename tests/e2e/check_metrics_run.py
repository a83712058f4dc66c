#!/usr/bin/env python3
"""Checks the output of one run of the metrics command.

  check_metrics_run.py full STATUS STDOUT STDERR SYSLOG [RUNS GOROUTINES LOOPS]
  check_metrics_run.py nosyslog STATUS STDOUT STDERR
"""
import json
import re
import sys

NAMES = ["_orvik", "stdout", "discard", "syslog"]
G = r"-?(?:\d+(?:\.\d+)?(?:e[+-]\d{2,})?|NaN|[+-]Inf)"
BLOCK = re.compile(
    r"\n(?P<name>[^\n]+) metrics:\n\tqueue: (?P<queue>%s)\n\tlogged: (?P<logged>%s)\n"
    r"\terrors: (?P<errors>%s)\n\tdropped: (?P<dropped>%s)\n\tblocked: (?P<blocked>%s)\n"
    % (G, G, G, G, G))
# The records name the command's own source file, in every build type.
CALLER = re.compile(r"metrics/command\.cpp:[1-9][0-9]*\Z")
MEMBERS = ["timestamp", "level", "msg", "caller", "id", "rnd", "count", "good"]

failures = []


def fail(msg):
    failures.append(msg)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "surrogateescape")


def parse_stderr(text):
    """Splits standard error into metrics blocks and what follows them."""
    blocks, pos = [], 0
    while True:
        m = BLOCK.match(text, pos)
        if not m:
            return blocks, text[pos:]
        blocks.append(m.groupdict())
        pos = m.end()


def check_full(status, out_path, err_path, syslog_path, runs, goroutines, loops):
    logged = runs * goroutines * loops
    if status != 0:
        fail("exit status %d, want 0" % status)

    lines = read(out_path).split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    else:
        fail("standard output does not end with a newline")
    if len(lines) != logged:
        fail("standard output has %d lines, want %d" % (len(lines), logged))
    counts = {}
    for i, line in enumerate(lines):
        try:
            pairs = json.loads(line, object_pairs_hook=lambda p: p)
        except ValueError as e:
            fail("line %d is not JSON (%s): %r" % (i + 1, e, line[:200]))
            break
        keys = [k for k, _ in pairs]
        if keys != MEMBERS:
            fail("line %d has members %s, want %s" % (i + 1, keys, MEMBERS))
            break
        rec = dict(pairs)
        if rec["good"] != "Woot!" or rec["level"] != "error" or "XXX!!XXX" in line:
            fail("line %d: wrong content: %r" % (i + 1, line[:200]))
            break
        if rec["msg"] != "This is some sample text.":
            fail("line %d: wrong message: %r" % (i + 1, line[:200]))
            break
        if not CALLER.match(rec["caller"]):
            fail("line %d: the caller is not the command's file: %r" % (i + 1, line[:200]))
            break
        counts[rec["count"]] = counts.get(rec["count"], 0) + 1
    if not failures and sorted(counts) != list(range(1, goroutines * loops + 1)):
        fail("the count values are not 1..%d" % (goroutines * loops))
    if not failures and set(counts.values()) != {runs}:
        fail("some count value does not appear once per run")

    syslog = read(syslog_path)
    summary = [l for l in syslog.splitlines() if "Orvik test completed." in l]
    if len(summary) != 1:
        fail("syslog copy holds %d summary records, want 1:\n%s" % (len(summary), syslog[-2000:]))
    else:
        s = summary[0]
        if "rirodedivire" not in s:
            fail("summary record without the tag: %r" % s)
        body = s[s.index("{"):]
        try:
            rec = json.loads(body, object_pairs_hook=lambda p: p)
            keys = [k for k, _ in rec]
            want = ["timestamp", "level", "msg", "caller", "errors", "queueFull", "targetFull"]
            if keys != want or dict(rec)["level"] != "Summary":
                fail("summary record has members %s: %r" % (keys, s))
            elif not CALLER.match(dict(rec)["caller"]):
                fail("summary record's caller is not the command's file: %r" % s)
            elif [dict(rec)[k] for k in want[4:]] != [0, 0, 0]:
                fail("summary record counts are not 0: %r" % s)
        except ValueError as e:
            fail("summary record is not JSON (%s): %r" % (e, s))
    if "Woot!" in syslog:
        fail("a load record reached syslog")

    err = read(err_path)
    blocks, rest = parse_stderr(err)
    exit_line = ("Exiting normally. logged=%d, filtered=%d, errors=0, queueFull=0, targetFull=0\n"
                 % (logged, logged))
    if rest != exit_line:
        fail("standard error does not end with the metrics blocks and %r; after %d blocks: %r"
             % (exit_line, len(blocks), rest[:500]))
    if len(blocks) % 4 != 0 or [b["name"] for b in blocks] != NAMES * (len(blocks) // 4):
        fail("metrics blocks are not whole rounds of %s" % NAMES)
        return
    rounds = len(blocks) // 4
    # Each load run lasts at least Loops * 5 ms; the printer prints every 5 s.
    want_periodic = int(runs * loops * 0.005 / 5) - 2
    if rounds - 1 < want_periodic:
        fail("only %d periodic rounds, want at least %d" % (rounds - 1, want_periodic))
    final = {b["name"]: b for b in blocks[-4:]}
    want = {
        "_orvik": {"logged": logged + 1, "errors": 0, "dropped": 0, "blocked": 0},
        "stdout": {"logged": logged, "errors": 0, "dropped": 0, "blocked": 0},
        "discard": {"logged": logged, "errors": 0, "dropped": 0, "blocked": 0},
        "syslog": {"logged": 1, "errors": 0, "dropped": 0, "blocked": 0},
    }
    for name, values in want.items():
        for k, v in values.items():
            if float(final[name][k]) != v:
                fail("final %s %s is %s, want %g" % (name, k, final[name][k], v))
    for b in blocks:
        for k in ("logged", "errors", "dropped", "blocked", "queue"):
            v = float(b[k])
            text = b[k]
            if v >= 1e6 and "e+" not in text:
                fail("%s %s=%s is not in exponent form" % (b["name"], k, text))


def check_nosyslog(status, out_path, err_path):
    if status != 2:
        fail("exit status %d, want 2" % status)
    err = read(err_path)
    if "metrics:" in err or "Exiting normally" in err:
        fail("a run without syslog printed metrics: %r" % err[:500])
    if not err.strip():
        fail("a run without syslog printed no error text")
    if read(out_path):
        fail("a run without syslog wrote to standard output")


def main(argv):
    mode = argv[1]
    if mode == "full":
        extra = [int(x) for x in argv[6:9]] or [2, 10, 10000]
        check_full(int(argv[2]), argv[3], argv[4], argv[5], *extra)
    elif mode == "nosyslog":
        check_nosyslog(int(argv[2]), argv[3], argv[4])
    else:
        print(__doc__)
        return 2
    for f in failures:
        print("FAIL: " + f)
    if not failures:
        print("ok: %s" % mode)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
