# SPDX-License-Identifier: MIT
# A thin layer over CMake; see README.md.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)

.PHONY: all deps build test check check-threads demo bench fuzz check-cross package format clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The umockdev preload does not mix with gcc's AddressSanitizer, so the
# end-to-end daemon tests (label e2e) stay out of the sanitizer pass.
check: test
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE e2e
	$(MAKE) check-threads
	bash scripts/fuzz.sh --brief
	bash scripts/check-cross.sh

demo: build
	bash scripts/demo.sh $(BUILD)

bench: build
	bash scripts/bench.sh $(BUILD)

fuzz: deps
	bash scripts/fuzz.sh

# The encoder's threads under ThreadSanitizer (clang): the parallel coder's
# tests and the program encoding on several threads.
check-threads: deps
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DSANITIZE_THREAD=ON -DBUILD_DISKWATCHD=OFF -DBUILD_BENCHMARKS=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target kernpack_unit_tests kernpack_cli_tests
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) \
		-R '(ParallelEncoder|DefaultEncoderThreads|EncodeThreads)'

check-cross: deps
	bash scripts/check-cross.sh

package: deps
	bash scripts/package.sh $(BUILD)

# Every C++ file of the tree, in the style of .clang-format.
format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz build-x-host build-x-i386 build-x-s390x
