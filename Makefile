# make demo: set up (virtual environment, pinned dependencies, the package) and run the example.
# make test: set up the same way and run the test suite.
# A second run reuses what is installed: each stage is redone only when its inputs changed.

PYTHON ?= python3
VENV := .venv
BIN := $(VENV)/bin
DEPS := $(VENV)/.deps-installed
PKG := $(VENV)/.package-installed
SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml

.PHONY: demo test bench clean

demo: $(PKG)
	$(BIN)/python examples/typical_road.py

test: $(PKG)
	$(BIN)/python -m pytest -q $(PYTEST_ARGS)

bench: $(PKG)
	for f in bench/bench_*.py; do $(BIN)/python $$f || exit 1; done

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)

$(DEPS): constraints.txt | $(BIN)/python
	$(BIN)/python -m pip install -q --upgrade pip
	$(BIN)/python -m pip install -q -c constraints.txt -r constraints.txt
	touch $@

$(PKG): $(DEPS) $(SOURCES)
	$(BIN)/python -m pip install -q --no-build-isolation --no-deps .
	touch $@

clean:
	rm -rf build $(VENV)
