# Thin wrappers: set up, build, then run, test or benchmark.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: setup build run test bench clean sanitize

setup:
	./scripts/setup

build: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./scripts/run-example $(BUILD_DIR)/quarn

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# ThreadSanitizer and AddressSanitizer+UBSan trees, each built and tested on its own.
SAN_JOBS ?= 3
sanitize: setup
	cmake -S . -B build-tsan -G Ninja -DQUARN_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(SAN_JOBS)
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/sanitizers/tsan.supp second_deadlock_stack=1 $(TSAN_OPTIONS)" \
		ctest --output-on-failure -j $(SAN_JOBS) $(CTEST_FLAGS)
	cmake -S . -B build-asan -G Ninja -DQUARN_SANITIZE="address;undefined" $(CMAKE_FLAGS)
	cmake --build build-asan -j $(SAN_JOBS)
	cd build-asan && ASAN_OPTIONS="detect_leaks=1 $(ASAN_OPTIONS)" \
		UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 $(UBSAN_OPTIONS)" \
		LSAN_OPTIONS="suppressions=$(CURDIR)/tests/sanitizers/lsan.supp $(LSAN_OPTIONS)" \
		ctest --output-on-failure -j $(SAN_JOBS) $(CTEST_FLAGS)

bench: build
	./bench/run $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
