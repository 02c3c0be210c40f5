# torvan: every target installs what it needs first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# The tests mostly wait (on sockets, timers and the processes they start), so
# on a small machine twice as many run at once as there are cores; on a large
# one as many, since a few dozen at once crowd the tests that time their
# peers.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) < 8 ? $(JOBS) * 2 : $(JOBS) )))
# The release tests wait more than they compute (on a 2-core machine their
# CPU time is under half their run at twice as many as cores): up to three
# per core there, and at most eight or the number of cores, whichever is
# more. The sanitizer builds' tests compute more and keep TEST_JOBS.
RELEASE_TEST_JOBS ?= $(shell j=$(JOBS); w=$$(( j * 3 < 8 ? j * 3 : 8 )); echo $$(( w > j ? w : j )))
BUILD ?= build
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# Compiles that use a precompiled header are cached only with pch_defines and
# time_macros.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 10G

.PHONY: all deps build run test tsan asan bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/src/torvan

test: build
	@bash scripts/check-disk.sh
	cd $(BUILD) && ctest -j $(RELEASE_TEST_JOBS) --output-on-failure --timeout 600 -LE '^(bench)$$'

# Concurrency tests under ThreadSanitizer (tests labelled tsan).
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVAN_TSAN=ON -DTORVAN_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j $(TEST_JOBS) --output-on-failure -L tsan

# Bounded random-input runs (tests labelled fuzz) under AddressSanitizer and
# UndefinedBehaviorSanitizer; builds only those programs and what they link.
asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVAN_ASAN=ON -DTORVAN_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzz_tests
	cd $(ASAN_BUILD) && ASAN_OPTIONS="detect_leaks=0" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" ctest -j $(TEST_JOBS) --output-on-failure -L fuzz

bench: build
	@bash scripts/install-deps.sh bench
	@cmake -S . -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/*/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD)
