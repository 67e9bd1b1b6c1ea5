#!/usr/bin/env python3
"""Reads what scripts/test needs from ctest's JUnit files and the benchmarks' JSON output.

  total FILE               the number of tests in a ctest run (0 when the file is missing)
  failed FILE              the names of the tests that failed, one a line
  passed FILE              the names of the tests that ran and passed, one a line
  line FILE LOG NAME       the first line of a failed test's output that says what failed, after
                           ctest's own word (LOG, its output) when the test timed out or crashed
  bench FILE               exits 1, printing each benchmark that reported an error
  bench-count FILE         the number of benchmarks in a run
  summary TOTAL [FAILED]   ctest's closing lines for TOTAL tests of which FAILED failed
"""
import json
import re
import sys
import xml.etree.ElementTree as ET


def cases(path):
    try:
        return ET.parse(path).getroot().iter("testcase")
    except (OSError, ET.ParseError):
        return iter(())


def failed(case):
    return case.get("status") == "fail" or case.find("failure") is not None


GTEST_FAILURE = re.compile(r"^(?P<where>\S+:\d+): Failure$")
OTHER_FAILURE = re.compile(
    r"(ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|runtime error:"
    r"|^not ok |\[  FAILED  \]|terminate called|Assertion .* failed|Segmentation fault"
    r"|\*\*\*Timeout|\*\*\*Exception|Error|error:)"
)


def first_failing_line(case):
    out = case.findtext("system-out") or ""
    lines = [l.rstrip() for l in out.splitlines()]
    for i, line in enumerate(lines):
        m = GTEST_FAILURE.match(line.strip())
        if m:
            rest = next((l.strip() for l in lines[i + 1 :] if l.strip()), "")
            return f"{m.group('where').rsplit('/', 1)[-1]}: {rest}"
    for line in lines:
        if OTHER_FAILURE.search(line):
            return line.strip()
    failure = case.find("failure")
    if failure is not None and failure.get("message"):
        return failure.get("message")
    return next((l.strip() for l in reversed(lines) if l.strip()), "(no output)")


def ctest_word(log, name):
    """ctest's verdict on a test other than a plain failure: "Timeout", "Exception: SegFault"."""
    verdict = re.compile(r"Test +#\d+: " + re.escape(name) + r" \.*(?:Subprocess aborted)?\*+(.+?) +[\d.]+ sec")
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = verdict.search(line)
                if m and m.group(1).strip() != "Failed":
                    return m.group(1).strip()
    except OSError:
        pass
    return ""


def main(argv):
    what = argv[1]
    if what == "total":
        print(sum(1 for _ in cases(argv[2])))
    elif what == "failed":
        for case in cases(argv[2]):
            if failed(case):
                print(case.get("name"))
    elif what == "passed":
        for case in cases(argv[2]):
            if case.get("status") == "run" and not failed(case):
                print(case.get("name"))
    elif what == "line":
        how = ctest_word(argv[3], argv[4])
        for case in cases(argv[2]):
            if case.get("name") == argv[4]:
                line = first_failing_line(case)
                print(((how + "; ") if how else "") + line[:300])
                return 0
        print(how or "(not in the results)")
    elif what in ("bench", "bench-count"):
        try:
            with open(argv[2], encoding="utf-8") as f:
                runs = json.load(f).get("benchmarks", [])
        except (OSError, ValueError) as e:
            print(f"no results: {e}")
            return 1
        if what == "bench-count":
            print(len(runs))
            return 0
        errors = [f"{r.get('name')}: {r.get('error_message', '')}" for r in runs if r.get("error_occurred")]
        if not runs:
            errors.append("no benchmark ran")
        if errors:
            print("; ".join(errors))
            return 1
    elif what == "summary":
        total = int(argv[2])
        names = argv[3:]
        passed = total - len(names)
        percent = 100.0 * passed / total if total else 0.0
        if names and percent > 99:
            percent = 99
        print(f"\n{round(percent)}% tests passed, {len(names)} tests failed out of {total}")
        if names:
            print("\nThe following tests FAILED:")
            for n in names:
                print(f"\t{n}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
