# The way in. `make test` and `make demo` install what is missing first (tools/setup.sh).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all release setup test test-debug test-tsan lint demo bench fuzz soak clean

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

# Every benchmark binary, each writing its results to build/release/bench-results/, then the table of
# pairs (bench/pairs.txt); fails when a binary failed. BENCH_ARGS go to every binary, e.g.
# BENCH_ARGS=--benchmark_repetitions=5 (the table takes the median).
BENCH_ARGS ?=
bench: release
	@rm -rf build/release/bench-results && mkdir -p build/release/bench-results
	@failed=""; for b in build/release/bin/*_bench; do n=$$(basename $$b); echo "== $$b"; \
	  $$b --benchmark_counters_tabular=true --benchmark_out=build/release/bench-results/$$n.json \
	    --benchmark_out_format=json $(BENCH_ARGS) || failed="$$failed $$n"; done; \
	  python3 tools/bench_table.py bench/pairs.txt build/release/bench-results; \
	  if [ -n "$$failed" ]; then echo "failed:$$failed"; exit 1; fi

# The soak on the release build, not part of `make test` (devkit/soak/main.cc): 1,000 actors, 100,000
# actions, the sidecar killed once; SOAK_ARGS go to the driver, e.g. SOAK_ARGS="--seed 7 --actors 100".
SOAK_ARGS ?=
soak: release
	build/release/bin/velkor-dev-soak --report build/release/soak-report.json $(SOAK_ARGS)

# Each fuzz target runs for FUZZ_SECONDS on all cores, its corpus kept under build/fuzz-corpus/; fails
# when a target finds something.
fuzz: setup
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)
	@tools/fuzz.sh build/debug/bin $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf build
