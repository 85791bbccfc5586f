# make demo: set up (virtual environment, pinned dependencies, the package) and run the example.
# make test: set up the same way and run the test suite.
# A second run reuses what is installed: each stage is redone only when its inputs changed.
#
# STACK picks the tested dependency set: pinned (default: constraints.txt in .venv), current
# (constraints-current.txt in .venv-current, the newest releases) or middle (constraints-middle.txt
# in .venv-middle: numpy 2.0, pandas 2.2, scikit-learn 1.5), e.g. `make test STACK=current`.
# Each stack has its own virtual environment; stacks that pin the same build tools share one
# build of the package (below), so switching rebuilds nothing.

PYTHON ?= python3
STACK ?= pinned

ifeq ($(STACK),pinned)
VENV := .venv
CONSTRAINTS := constraints.txt
else
VENV := .venv-$(STACK)
CONSTRAINTS := constraints-$(STACK).txt
endif
ifeq ($(wildcard $(CONSTRAINTS)),)
$(error STACK=$(STACK): no $(CONSTRAINTS); known stacks: pinned $(patsubst constraints-%.txt,%,$(wildcard constraints-*.txt)))
endif

BIN := $(VENV)/bin
DEPS := $(VENV)/.deps-installed
PKG := $(VENV)/.package-installed
SOURCES := $(shell find src cmake -type f) CMakeLists.txt pyproject.toml

# The extension depends on CPython, the compiler and the build tools, not on numpy or pandas:
# stacks whose constraints pin the same build tools share one build (a wheel, built in a
# virtual environment holding only those tools, installed into each such stack).
BUILD_TOOLS := $(shell grep -E '^(pybind11|scikit-build-core|cmake|ninja)==' $(CONSTRAINTS) | sort)
ifeq ($(BUILD_TOOLS),)
$(error STACK=$(STACK): $(CONSTRAINTS) pins none of the build tools (pybind11, scikit-build-core, cmake, ninja))
endif
TOOLCHAIN := build/$(subst ==,-,$(subst $(eval) ,_,$(BUILD_TOOLS)))
WHEEL := $(TOOLCHAIN)/.wheel-built
# The suite runs on every CPU this process may use (pytest-xdist); WORKERS=1 runs it in one process.
# (GNU nproc would take OMP_NUM_THREADS for the count: that is the kernels' limit, not the suite's.)
WORKERS ?= $(shell env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
# (--dist loadgroup: the tests of one xdist_group share a worker.)
PYTEST := -m pytest -q $(if $(filter-out 0 1,$(WORKERS)),-n $(WORKERS) --dist loadgroup)
# A compiler cache where one is installed (ccache, from the system's packages) serves every build
# folder; it keeps the precompiled header's sloppiness settings.
CCACHE := $(shell command -v ccache)
CMAKE_LAUNCHER := $(if $(CCACHE),-C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: demo test test-asan test-clang refusal-clang test-static tidy format-check format bench setup install-check clean

demo: $(PKG)
	$(BIN)/python examples/typical_road.py

test: $(PKG)
	$(BIN)/python $(PYTEST) $(PYTEST_ARGS)

# Side builds: the package built another way, into build/<name>/site, which is put first on the
# path of the pinned stack's environment, so that the release install stays as it is; the suite
# runs against it (make test-<name>).
SIDE_PKG = build/$(1)/.package-installed
SIDE_PATH = PYTHONPATH=$(CURDIR)/build/$(1)/site
SIDE_SO = build/$(1)/site/vorn_core/__init__.*.so
WERROR_OPTION := -C cmake.define.VORN_WERROR=$(if $(WERROR),ON,OFF)

build/%/.package-installed: .venv/.deps-installed $(SOURCES)
	$(SIDE_ENV_$*) .venv/bin/python -m pip install -q --no-build-isolation --no-deps --upgrade \
		--target build/$*/site -C build-dir=build/$*/build $(SIDE_OPTIONS_$*) $(CMAKE_LAUNCHER) .
	touch $@

# asan: AddressSanitizer + UndefinedBehaviorSanitizer. libstdc++ is preloaded with libasan, so that
# the sanitizer finds the C++ runtime's throw. Leak reports are off (the interpreter keeps memory at
# exit). Sanitized frames are several times larger: the stack limit is raised so that recursion up
# to the interpreter's limit fits, as it does in the release build.
SIDE_OPTIONS_asan := -C cmake.define.VORN_SANITIZE=ON -C cmake.build-type=Debug
ASAN_ENV := LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-asan: $(call SIDE_PKG,asan)
	ulimit -s 131072 && $(ASAN_ENV) $(call SIDE_PATH,asan) .venv/bin/python $(PYTEST) -p no:cacheprovider $(PYTEST_ARGS)

# The checks of a side build read a tool's output from a file in build/<name>/: a tool that is
# missing or fails stops the step there (a pipe into grep would hide that).
# $(call tool_output,name,command,file)
tool_output = $(2) $(call SIDE_SO,$(1)) > build/$(1)/$(3)

# clang: clang with LLVM's C++ runtime (libc++; Debian's clang, libc++-dev and libc++abi-dev), built
# with the flags the README gives, and the kernels' portable copies only (no AVX2 copy, as on a
# processor without AVX2 or on ARM): the bit-exact tests check the code such a machine runs. The
# object must hold no AVX instruction (the build itself refuses a module that needs libc++ or its
# unwinder as shared libraries).
SIDE_ENV_clang := CC=clang CXX=clang++ CXXFLAGS="-stdlib=libc++ -DVORN_KERNELS_NO_DISPATCH" LDFLAGS=-stdlib=libc++
SIDE_OPTIONS_clang := $(WERROR_OPTION)

test-clang: $(call SIDE_PKG,clang)
	$(call tool_output,clang,objdump -d,disassembly.txt)
	@if grep -qE '%[yz]mm' build/clang/disassembly.txt; then echo "AVX instructions in the portable build"; exit 1; fi
	$(call SIDE_PATH,clang) .venv/bin/python $(PYTEST) -p no:cacheprovider $(PYTEST_ARGS)

# The build's own check of the linked module, end to end: the clang build's objects linked again in
# its build folder with -lc++ added must be refused, with that flag and the folder named, and leave
# no module (a few seconds; the folder's flags are put back).
refusal-clang: $(call SIDE_PKG,clang)
	.venv/bin/python .ci/check_refusal.py build/clang/build

# static: GCC's C++ runtime linked into the object (as portable wheels often have it); exceptions
# and threads that the interpreter ends must behave as with the shared runtime. No link-time
# optimisation, which would only make the build longer.
SIDE_ENV_static := LDFLAGS=-static-libstdc++
SIDE_OPTIONS_static := $(WERROR_OPTION) -C cmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF

test-static: $(call SIDE_PKG,static)
	$(call tool_output,static,readelf -d,dynamic.txt)
	@if grep -q 'libstdc++' build/static/dynamic.txt; then echo "the C++ runtime is not linked in"; exit 1; fi
	$(call SIDE_PATH,static) .venv/bin/python $(PYTEST) -p no:cacheprovider $(PYTEST_ARGS)

# Static checks (.clang-tidy) and formatting (.clang-format) over every native source, with the
# tools' pinned releases from the package index in build/tools. `make format` applies the format.
# Tidy takes the largest files first, so that the last checks end together.
# Where the tools do not install, tidy skips with a notice, unless TOOLS_REQUIRED=1 (CI), which
# makes that a failure; format-check always needs clang-format.
CLANG_TOOLS := clang-tidy==23.1.4 clang-format==23.1.5
TOOLS := build/tools/.installed
TIDY := build/tools/bin/clang-tidy
CLANG_FORMAT := build/tools/bin/clang-format
NATIVE_SOURCES = $(shell find src/native -name '*.cpp' -o -name '*.hpp' | sort)

$(TOOLS):
	$(PYTHON) -m venv build/tools && build/tools/bin/python -m pip install -q $(CLANG_TOOLS) && touch $@

tidy: .venv/.deps-installed
	@$(MAKE) -s $(TOOLS) || { if [ "$(TOOLS_REQUIRED)" = 1 ]; then echo "clang-tidy does not install here"; exit 1; fi; \
		echo "clang-tidy does not install here: static checks skipped"; exit 0; }; \
	cmake -S . -B build/tidy -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
		-DPython_EXECUTABLE=$(CURDIR)/.venv/bin/python -Dpybind11_DIR=$$(.venv/bin/python -m pybind11 --cmakedir) \
		> build/tidy-configure.log && \
	find src/native -name '*.cpp' | xargs ls -S | xargs -P $$(nproc) -n 1 $(TIDY) -p build/tidy --quiet

format-check: $(TOOLS)
	$(CLANG_FORMAT) --dry-run --Werror $(NATIVE_SOURCES)

format: $(TOOLS)
	$(CLANG_FORMAT) -i $(NATIVE_SOURCES)

bench: $(PKG)
	for f in bench/bench_*.py; do $(BIN)/python $$f || exit 1; done

# the environment with the package built into it, nothing run
setup: $(PKG)

# A plain `pip install .` (no constraints, build isolation as a user has it) into this stack's
# environment must not add, upgrade or downgrade anything but the package itself.
install-check: $(DEPS)
	$(BIN)/python -m pip install -q --dry-run --report $(VENV)/install-report.json .
	$(BIN)/python .ci/check_install_report.py $(VENV)/install-report.json

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)

$(DEPS): $(CONSTRAINTS) | $(BIN)/python
	$(BIN)/python -m pip install -q --upgrade pip
	$(BIN)/python -m pip install -q -c $(CONSTRAINTS) -r $(CONSTRAINTS)
	touch $@

$(PKG): $(DEPS) $(WHEEL)
	$(BIN)/python -m pip install -q --no-deps --force-reinstall $(TOOLCHAIN)/dist/*.whl
	touch $@

# WERROR=1 (CI): compiler warnings fail the build
$(WHEEL): $(SOURCES)
	test -x $(TOOLCHAIN)/venv/bin/python || $(PYTHON) -m venv $(TOOLCHAIN)/venv
	$(TOOLCHAIN)/venv/bin/python -m pip install -q $(BUILD_TOOLS)
	rm -rf $(TOOLCHAIN)/dist
	$(TOOLCHAIN)/venv/bin/python -m pip wheel -q --no-build-isolation --no-deps -w $(TOOLCHAIN)/dist \
		-C build-dir=$(TOOLCHAIN)/cmake $(WERROR_OPTION) $(CMAKE_LAUNCHER) .
	touch $@

clean:
	rm -rf build .venv .venv-*
