# SPDX-License-Identifier: MIT
# A thin layer over CMake; see README.md. demo.sh and check.sh at the root
# install make and the rest first, then run `make demo` and `make check`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)

# Where the checks outside ctest note what they skipped, for the list that
# ends make check; each ctest pass writes its own ctest-junit.xml.
CHECK_SKIPS = $(abspath $(BUILD))/check-skips.txt
CTEST_TREES = $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz build-x-i386 build-x-s390x

# The sanitizer pass at -O1: several times faster than -O0, and with frame
# pointers kept (SANITIZE adds -fno-omit-frame-pointer) the reports still
# show every frame.
SANITIZE_OPT = -O1 -g

.PHONY: all deps demo-deps build test check check-builds check-package check-threads check-minimal-root demo bench fuzz check-cross package format clean

all: build

deps:
	sh scripts/install-deps.sh

# The tree the checks use: warnings are errors, and every part is built (a
# demo may have configured the same directory without the tests).
build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON \
		-DBUILD_TESTING=ON -DBUILD_DISKWATCHD=ON -DBUILD_BENCHMARKS=ON
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure --output-junit ctest-junit.xml -j $(JOBS)

# The umockdev preload does not mix with gcc's AddressSanitizer, so the
# end-to-end daemon tests (label e2e) stay out of the sanitizer pass.
# The sanitized tests know it (KERNPACK_SANITIZED) and take inputs only as
# large as their faults need.
# It ends with the list of every skipped test and why.
check: test
	: >$(CHECK_SKIPS)
	CHECK_SKIPS=$(CHECK_SKIPS) $(MAKE) check-package
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DWERROR=ON -DSANITIZE=ON \
		"-DCMAKE_C_FLAGS_DEBUG=$(SANITIZE_OPT)" "-DCMAKE_CXX_FLAGS_DEBUG=$(SANITIZE_OPT)"
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure --output-junit ctest-junit.xml -j $(JOBS) -LE e2e
	$(MAKE) check-threads
	$(MAKE) check-builds
	bash scripts/fuzz.sh --brief
	bash scripts/check-cross.sh
	CHECK_SKIPS=$(CHECK_SKIPS) $(MAKE) check-minimal-root
	sh scripts/list-skips.sh $(CHECK_SKIPS) $(CTEST_TREES)

# Only kernpack and the example's generator, and only the packages they
# need: no tests, no daemon.
demo: demo-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DBUILD_DISKWATCHD=OFF
	cmake --build $(BUILD) -j $(JOBS) --target kernpack kernpack_make_example
	bash scripts/demo.sh $(BUILD)

demo-deps:
	sh scripts/install-deps.sh --demo

bench: build
	bash scripts/bench.sh $(BUILD)

fuzz: deps
	bash scripts/fuzz.sh

# The encoder's threads under ThreadSanitizer (clang): the parallel coder's
# tests, the program encoding on several threads, and libkernpack's pack
# telling its progress from the calling thread while the encoders run.
check-threads: deps
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON \
		-DSANITIZE_THREAD=ON -DBUILD_DISKWATCHD=OFF -DBUILD_BENCHMARKS=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target kernpack_codec_tests kernpack_cli_tests kernpack_api_tests
	ctest --test-dir $(TSAN_BUILD) --output-on-failure --output-junit ctest-junit.xml -j $(JOBS) \
		-R '(ParallelEncoder|DefaultEncoderThreads|EncodeThreads|LzvnEncode|Pack\.Progress)'

check-cross: deps
	bash scripts/check-cross.sh

# The first command, sh demo.sh, in a throwaway minimal Debian 12 root;
# skipped where Debian's archive does not answer.
check-minimal-root: deps
	bash scripts/check-minimal-root.sh $(BUILD)

package: deps
	bash scripts/package.sh $(BUILD)

# Both packages built, installed into a throwaway root, removed and purged,
# and linted; the install rules checked against $(BUILD).
check-package: build
	bash scripts/check-install.sh $(BUILD)

# The programs alone in Release with warnings as errors, and a tree
# configured without the tests that looks for none of their libraries.
check-builds: deps
	bash scripts/check-builds.sh

# Every C++ file of the tree, in the style of .clang-format.
format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-release build-fuzz build-x-host build-x-i386 build-x-s390x
