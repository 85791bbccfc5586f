"""The build checks the linked module on glibc: one that needs LLVM's libc++, libc++abi or unwinder
as shared libraries (flags such as -lc++ or -unwindlib=libunwind bring them past the static
link) is refused and removed, with the flag to remove or add. Stand-in modules that need
stand-in libraries of those names show it without a build of the package."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

CHECK = pathlib.Path(__file__).resolve().parent.parent / "cmake" / "linked_runtime.cmake"
CMAKE = shutil.which("cmake", path=os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
CC = shutil.which("cc")

pytestmark = pytest.mark.skipif(not (CMAKE and CC), reason="needs cmake and a C compiler")

# the sanitizer suite's preloads are not for the tools
ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def run(*args, cwd):
    return subprocess.run(args, cwd=cwd, env=ENV, capture_output=True, text=True)


@pytest.fixture
def module_needing(tmp_path):
    """A shared object whose dynamic section needs the named libraries."""

    def make(*sonames):
        for soname in sonames:
            built = run(CC, "-shared", "-fPIC", "-o", soname, f"-Wl,-soname,{soname}", "-x", "c", "/dev/null",
                        cwd=tmp_path)
            assert built.returncode == 0, built.stderr
        (tmp_path / "module.c").write_text("int f(void) { return 0; }\n")
        # found beside it first, whatever the machine holds under those names
        built = run(CC, "-shared", "-fPIC", "-o", "module.so", "module.c", "-Wl,-rpath,$ORIGIN", "-Wl,--no-as-needed",
                    *sonames, "-lm", cwd=tmp_path)
        assert built.returncode == 0, built.stderr
        return tmp_path / "module.so"

    return make


def check(module, libcxx="ON"):
    return run(CMAKE, f"-DMODULE={module}", f"-DLIBCXX={libcxx}", "-P", str(CHECK), cwd=module.parent)


@pytest.mark.parametrize(
    "sonames, shown, advice",
    [
        pytest.param(["libc++.so.1", "libc++abi.so.1", "libunwind.so.1"],
                     "needs libc++.so.1, libc++abi.so.1, libunwind.so.1 as shared libraries",
                     "remove -lc++ and -lc++abi from the link flags", id="lc++"),
        pytest.param(["libc++abi.so.1"], "needs libc++abi.so.1 as a shared library",
                     "remove -lc++ and -lc++abi", id="lc++abi"),
        pytest.param(["libunwind.so.1"], "needs libunwind.so.1 as a shared library",
                     "-unwindlib=libunwind (or -lunwind) links LLVM's unwinder as a shared library: add "
                     "-static-libgcc", id="unwindlib"),
    ],
)
def test_a_module_needing_llvms_shared_runtime_is_refused_and_removed(module_needing, sonames, shown, advice):
    module = module_needing(*sonames)
    result = check(module)
    message = " ".join(result.stderr.split())
    assert result.returncode != 0
    assert f"the module module.so {shown}" in message and advice in message
    assert "are linked into the module" not in result.stdout
    assert not module.exists()


@pytest.mark.parametrize("libcxx, status", [("ON", True), ("", False)], ids=["libc++", "other-runtime"])
def test_a_module_with_its_runtime_linked_in_passes(module_needing, libcxx, status):
    module = module_needing()
    result = check(module, libcxx)
    assert result.returncode == 0, result.stderr
    assert ("libc++ and libc++abi are linked into the module" in result.stdout) == status
    assert module.exists()
