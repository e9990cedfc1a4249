# Entry points. Each target installs what it needs first (scripts/setup is quick when all is there).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build test test-asan test-tsan demo bench fuzz clean

all: build

setup:
	@scripts/setup

build: setup
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j$(JOBS)

test: build
	@cd build && ctest --output-on-failure -j$(JOBS) --timeout 300

# AddressSanitizer and UndefinedBehaviorSanitizer over the whole suite.
test-asan: setup
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j$(JOBS)
	@cd build-asan && ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j$(JOBS) --timeout 600

# ThreadSanitizer over the whole suite, the emulated USB bus included. The suppressions file
# names only libraries that are not ours and not instrumented (GLib, umockdev, libudev, ZeroMQ),
# each with its reason; it reaches the programs the tests start through TSAN_OPTIONS. The mutex
# error-code test unlocks a mutex it does not hold on purpose; ThreadSanitizer reports that misuse
# itself.
test-tsan: setup
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j$(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/ThreadSanitizer.supp \
		ctest --output-on-failure -j$(JOBS) --timeout 600 -E '^Mutex\.ErrorsAreReportedNotDeadlocked$$'

demo: build
	@scripts/demo

bench: build
	@scripts/bench

# libFuzzer over every parser of outside input (clang only; not part of make test): each target
# runs FUZZ_SECONDS seconds (default 180); FUZZ_TARGETS picks some of them. A finding fails it.
fuzz:
	@JOBS=$(JOBS) scripts/fuzz

# Installs the tool, the link library, the manual page, the udev rules and bash completion under
# PREFIX (staged under DESTDIR when given). Only what is installed is built.
PREFIX ?= /usr/local
INSTALLED_TARGETS = updater lumenvane manual_page
.PHONY: install deb
install: setup
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j$(JOBS) --target $(INSTALLED_TARGETS)
	@DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The Debian package, in build/packages/.
deb: setup
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j$(JOBS) --target $(INSTALLED_TARGETS)
	@cd build && cpack -G DEB -B packages

clean:
	rm -rf build build-asan build-tsan build-fuzz
