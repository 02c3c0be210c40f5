# torvan: every target installs what it needs first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
TSAN_BUILD ?= build-tsan
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 10G

.PHONY: all deps build run test tsan bench clean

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
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600 -LE '^(bench)$$'

# Concurrency tests under ThreadSanitizer (tests labelled tsan).
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVAN_TSAN=ON -DTORVAN_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j $(JOBS) --output-on-failure -L tsan

bench: build
	@for b in $(BUILD)/bench/*/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
