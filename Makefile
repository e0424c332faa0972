# The way in. `make test` and `make demo` install what is missing first (tools/setup.sh).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all release setup test test-debug test-tsan lint demo bench fuzz clean

all: release

setup:
	@tools/setup.sh

release: setup
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

test: setup test-debug test-tsan

test-debug:
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)

# The sanitizer for data races runs on the concurrent parts only (the tests labelled tsan).
test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# The folders `make lint` checks, and the folders below
# them it leaves out.
LINT_DIRS ?= src devkit
LINT_EXCLUDE ?=

# clang-tidy over LINT_DIRS with the debug build's compile commands, JOBS files at a time; fails on
# any finding.
lint: setup
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)
	@tools/lint.sh build/debug $(JOBS) "$(LINT_DIRS)" "$(LINT_EXCLUDE)"

demo: setup release
	@devkit/demo.sh build/release/bin/velkor-dev-host

bench: release
	@for b in build/release/bin/*_bench; do echo "== $$b"; $$b --benchmark_counters_tabular=true || exit 1; done

# Each fuzz target runs for FUZZ_SECONDS on all cores, its corpus kept under build/fuzz-corpus/; fails
# when a target finds something.
fuzz: setup
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)
	@tools/fuzz.sh build/debug/bin $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf build
