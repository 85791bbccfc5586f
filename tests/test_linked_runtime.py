"""The build checks the linked module on glibc: one that needs LLVM's libc++, libc++abi or unwinder
as shared libraries (flags such as -lc++ or -unwindlib=libunwind bring them past the static
link) is refused and removed, naming the flags of its link line to remove or add and the build
folder whose cache keeps them. Stand-in modules that need stand-in libraries of those names show
it without a build of the package; `make refusal-clang` shows it on the package's own build."""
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


def check(module, libcxx="ON", **defines):
    defines = [f"-D{name}={value}" for name, value in defines.items()]
    return run(CMAKE, f"-DMODULE={module}", f"-DLIBCXX={libcxx}", *defines, "-P", str(CHECK), cwd=module.parent)


def refusal(result):
    """The refusal's text on one line, as the tests look for it."""
    assert result.returncode != 0
    return " ".join(result.stderr.split())


LDFLAGS = "CMAKE_MODULE_LINKER_FLAGS (LDFLAGS)"
CXXFLAGS = "CMAKE_CXX_FLAGS (CXXFLAGS)"
ADD_STATIC_LIBGCC = "links LLVM's unwinder as a shared library: add -static-libgcc beside it"
LIBCXX_TRIO = ["libc++.so.1", "libc++abi.so.1", "libunwind.so.1"]


# Each advice is what builds: -static-libgcc links LLVM's unwinder into the module with -unwindlib=libunwind, never
# with -lunwind; the flags are named where they stand on the link line, and only those present.
@pytest.mark.parametrize(
    "sonames, defines, advised, not_advised",
    [
        pytest.param(LIBCXX_TRIO, {"LINKER_FLAGS": "-stdlib=libc++ -lc++"},
                     [f"remove -lc++ from {LDFLAGS}: with -stdlib=libc++ alone"], ["-lc++abi", "-static-libgcc"],
                     id="lc++"),
        pytest.param(["libc++abi.so.1"], {"LINKER_FLAGS": "-stdlib=libc++ -lc++abi"},
                     [f"remove -lc++abi from {LDFLAGS}"], [], id="lc++abi"),
        pytest.param(["libunwind.so.1"], {"LINKER_FLAGS": "-stdlib=libc++ -lunwind -static-libgcc"},
                     [f"remove -lunwind from {LDFLAGS}: -lunwind links LLVM's unwinder as a shared library, with or "
                      "without -static-libgcc"], [ADD_STATIC_LIBGCC], id="lunwind"),
        pytest.param(["libunwind.so.1"], {"LINKER_FLAGS": "-stdlib=libc++ -rtlib=compiler-rt -unwindlib=libunwind"},
                     [f"-unwindlib=libunwind in {LDFLAGS} {ADD_STATIC_LIBGCC}"], ["remove -l"], id="unwindlib"),
        pytest.param(["libunwind.so.1"], {"CXX_FLAGS": "-stdlib=libc++ --unwindlib=libunwind", "LINKER_FLAGS": ""},
                     [f"-unwindlib=libunwind in {CXXFLAGS} {ADD_STATIC_LIBGCC}"], [], id="unwindlib-in-cxxflags"),
        pytest.param(LIBCXX_TRIO, {"CXX_FLAGS": "-unwindlib=libunwind", "LINKER_FLAGS": "-lc++ -lunwind"},
                     [f"remove -lc++ and -lunwind from {LDFLAGS}", ADD_STATIC_LIBGCC], [], id="every-flag-at-once"),
        # the last -unwindlib counts, and -static-libgcc anywhere on the link line links the unwinder in
        pytest.param(["libunwind.so.1"],
                     {"CXX_FLAGS": "-static-libgcc", "LINKER_FLAGS": "-unwindlib=libgcc -unwindlib=libunwind"},
                     ["no flag of this build asks for it: the compiler links it by default"],
                     ["remove", ADD_STATIC_LIBGCC], id="unwindlib-with-static-libgcc"),
        pytest.param(["libunwind.so.1"], {"LINKER_FLAGS": "-unwindlib=libunwind -unwindlib=libgcc"},
                     ["no flag of this build asks for it"], [ADD_STATIC_LIBGCC], id="unwindlib-overridden"),
        pytest.param(LIBCXX_TRIO[:1], {},
                     ["-lc++, -lc++abi and -lunwind link them as shared libraries: remove them; so does "
                      "-unwindlib=libunwind without -static-libgcc: add -static-libgcc"], [], id="flags-not-given"),
    ],
)
def test_a_module_needing_llvms_shared_runtime_is_refused_and_removed(module_needing, sonames, defines, advised,
                                                                       not_advised):
    module = module_needing(*sonames)
    result = check(module, **defines)
    message = refusal(result)
    shared = "as a shared library" if len(sonames) == 1 else "as shared libraries"
    assert f"the module module.so needs {', '.join(sonames)} {shared}" in message
    for text in advised:
        assert text in message
    for text in not_advised:
        assert text not in message
    assert "are linked into the module" not in result.stdout
    assert not module.exists()


# CMake reads CXXFLAGS and LDFLAGS only at a build folder's first configure: changed flags need the folder deleted.
@pytest.mark.parametrize(
    "defines, folder",
    [({"BUILD_DIR": "/work/x y/build"}, "delete the build folder /work/x y/build before building again"),
     ({}, "delete the build folder (the one holding CMakeCache.txt)")],
    ids=["named", "not-given"],
)
def test_the_refusal_names_the_build_folder_to_delete(module_needing, defines, folder):
    message = refusal(check(module_needing("libc++.so.1"), **defines))
    assert "keeps the flags of its first configure in its cache (CMakeCache.txt)" in message
    assert folder in message


@pytest.mark.parametrize("libcxx, status", [("ON", True), ("", False)], ids=["libc++", "other-runtime"])
def test_a_module_with_its_runtime_linked_in_passes(module_needing, libcxx, status):
    module = module_needing()
    result = check(module, libcxx)
    assert result.returncode == 0, result.stderr
    assert ("libc++ and libc++abi are linked into the module" in result.stdout) == status
    assert module.exists()
