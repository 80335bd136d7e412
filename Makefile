# ziruzed: top-level commands. `make test` checks the formatting and builds and runs the whole suite
# (release, ASan+UBSan, TSan, a short fuzz run); `make demo` runs the examples; `make bench` and
# `make fuzz` run the benchmarks and the fuzzers for longer.
JOBS ?= $(shell nproc)
CMAKE_FLAGS = -G Ninja -DQARVI_WERROR=ON
FUZZ_SECONDS ?= 30
# PRUNE_BUILDS=1 (CI's setting) removes each build tree once its suite has passed, so a machine short of
# disk never holds more than one of them.
PRUNE = $(if $(filter 1,$(PRUNE_BUILDS)),rm -rf,@true)

.PHONY: all deps release asan tsan test test-release test-asan test-tsan format-check fuzz-build fuzz fuzz-short bench demo clean

all: release

deps:
	@bash scripts/setup-deps.sh

build/release/build.ninja: | deps
	cmake -S . -B build/release $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQARVI_BENCH=ON -DQARVI_LTO=ON -DQARVI_NO_PIE=ON

build/asan/build.ninja: | deps
	cmake -S . -B build/asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DQARVI_SANITIZE=asan

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQARVI_SANITIZE=tsan

build/fuzz/build.ninja: | deps
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQARVI_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

release: build/release/build.ninja
	cmake --build build/release -j $(JOBS)

asan: build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

tsan: build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)

fuzz-build: build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)

test-release: release
	cd build/release && ctest --output-on-failure -j $(JOBS)
	$(PRUNE) build/release

test-asan: asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)
	$(PRUNE) build/asan

# Only the threaded components' tests run under TSan (their names carry "Thread").
test-tsan: tsan
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R 'Thread'
	$(PRUNE) build/tsan

# Every source under src/ is formatted as .clang-format says.
format-check: | deps
	@find src -name '*.cpp' -o -name '*.h' -o -name '*.inc' | sort | xargs clang-format --dry-run --Werror

fuzz-short: fuzz-build
	@bash scripts/run-fuzzers.sh build/fuzz 30
	$(PRUNE) build/fuzz

test: format-check test-release test-asan test-tsan fuzz-short

fuzz: fuzz-build
	@bash scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)

bench: release
	@bash bench/run.sh build/release

demo: release
	@bash scripts/run-demo.sh build/release

clean:
	rm -rf build
