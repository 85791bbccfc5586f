"""The package's build must refuse a module that needs LLVM's shared libc++: the objects of a built
folder (the clang + libc++ build's) are linked again with -lc++ added to its link flags, which must
fail with the refusal naming that flag and the folder, and leave no module. The folder's link flags
are put back afterwards, whatever happened.

usage: check_refusal.py <build folder>"""
import pathlib
import re
import subprocess
import sys
import time

folder = pathlib.Path(sys.argv[1]).resolve()
cache = (folder / "CMakeCache.txt").read_text()


def cached(name):
    found = re.search(rf"^{name}:\w+=(.*)$", cache, re.MULTILINE)
    if not found:
        sys.exit(f"{folder}: no {name} in CMakeCache.txt")
    return found.group(1)


cmake = cached("CMAKE_COMMAND")  # the CMake that configured the folder
flags = cached("CMAKE_MODULE_LINKER_FLAGS")


def configure(linker_flags):
    subprocess.run([cmake, f"-DCMAKE_MODULE_LINKER_FLAGS={linker_flags}", str(folder)], check=True,
                   stdout=subprocess.DEVNULL)


start = time.monotonic()
# -O0: the objects are link-time optimised, and optimising them again would take 15 s of an 18-s check
configure(f"{flags} -lc++ -O0")
try:
    build = subprocess.run([cmake, "--build", str(folder)], capture_output=True, text=True)
finally:
    configure(flags)
output = " ".join((build.stdout + build.stderr).split())
modules = sorted(p.name for p in folder.glob("__init__.*.so"))
expected = ["needs libc++.so.1", "remove -lc++ from CMAKE_MODULE_LINKER_FLAGS (LDFLAGS)",
            f"delete the build folder {folder} before building again"]
missing = [text for text in expected if text not in output]
if build.returncode == 0 or missing or modules:
    print(build.stdout + build.stderr)
    sys.exit(f"linked with -lc++, the build {'failed' if build.returncode else 'passed'}, "
             f"its output lacks {missing}, the module is {'left: ' + ', '.join(modules) if modules else 'removed'}")
print(f"linked with -lc++, the build refused the module and removed it ({time.monotonic() - start:.0f} s)")
