"""What the command-line tests written in Python share: the program run as `orvane convert`, and
checks that gather every failure instead of stopping at the first."""
import subprocess

failures = []
_exe = None


def use_program(exe):
    """The orvane executable that run() and convert_ok() start."""
    global _exe
    _exe = exe


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(*args, cwd=None):
    return subprocess.run([_exe, "convert", *args], capture_output=True, text=True, cwd=cwd)


def convert_ok(args, what):
    """Runs convert with `args`; a failure, with the program's own words, unless it succeeds."""
    r = run(*args)
    check(r.returncode == 0, "%s: %s" % (what, r.stderr.strip()))
    return r.returncode == 0
