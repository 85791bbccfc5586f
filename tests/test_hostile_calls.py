"""Every native callable of the package, called with hostile arguments in a
fresh interpreter: wrong types, odd arrays, objects whose truth test, length
or equality raise, cycles and deep chains, calls near the recursion limit. No
call may crash the interpreter or end in SystemError."""
import pathlib
import subprocess
import sys

SCRIPT = pathlib.Path(__file__).with_name("hostile_calls.py")


def test_hostile_arguments_never_crash_or_raise_system_error(tmp_path):
    out = subprocess.run([sys.executable, str(SCRIPT), "8", "4"], capture_output=True, text=True,
                         cwd=tmp_path, timeout=600)
    assert out.returncode == 0, out.stderr[-5000:]
    lines = out.stdout.splitlines()
    assert lines and lines[-1].startswith("calls "), out.stdout[-2000:]
    assert int(lines[-1].split()[1]) > 1000
    assert lines[:-1] == []
