# Entry points for people and CI. Each target installs what is missing first.
.PHONY: run release deb test test-main test-windows test-deb deps deb-deps test-deps windows windows-deps clean bench fuzz fuzz-smoke test-sanitize

CTEST_FLAGS ?= --timeout 900
FUZZ_SECONDS ?= 60

# Builds the optimised service and runs it on SQLite (set RECEIVER_ADMIN_PASSWORD).
run: release
	./build/release/tarnwick-receiver

release: deps
	cmake --preset release
	cmake --build --preset release

# Packs the optimised program with its systemd unit and environment file into
# build/deb/tarnwick-receiver_<version>_<arch>.deb.
deb: deb-deps
	cmake --preset release
	cmake --build --preset release --target tarnwick-receiver
	rm -f build/deb/tarnwick-receiver_*.deb
	scripts/build-deb.sh build/release build/deb

# Everything CI checks: builds the service and its tests, runs the fuzz targets
# briefly, the suite under the sanitizers, the Windows build under Wine, the
# Debian package, and last the whole suite through CTest (whose summary ends
# the output), each against a throw-away MariaDB server that lives only for
# its run.
test: test-deps
	cmake --preset ci
	cmake --build --preset ci
	$(MAKE) --no-print-directory fuzz-smoke
	$(MAKE) --no-print-directory test-sanitize
	$(MAKE) --no-print-directory test-windows
	$(MAKE) --no-print-directory test-deb
	scripts/with-mariadb.sh ctest --preset ci $(CTEST_FLAGS)

# The suite alone (the ci preset), for quick rounds while developing.
test-main: test-deps
	cmake --preset ci
	cmake --build --preset ci
	scripts/with-mariadb.sh ctest --preset ci $(CTEST_FLAGS)

# The Windows program and its unit tests under Wine, on SQLite and MariaDB.
test-windows: windows
	scripts/with-mariadb.sh scripts/windows-test.sh

# Builds the Debian package and checks its contents, its unit and the program
# it carries.
test-deb: deb
	scripts/deb-test.sh build/deb/tarnwick-receiver_*.deb

# The whole suite again under AddressSanitizer and UBSan (the dev preset), then
# the concurrency-heavy tests (contexts, pools, store, server, ingest) under
# ThreadSanitizer (the tsan preset); both against a throw-away MariaDB server.
test-sanitize: test-deps
	cmake --preset dev -DTARNWICK_BENCH=OFF
	cmake --build --preset dev
	scripts/with-mariadb.sh ctest --preset dev $(CTEST_FLAGS)
	cmake --preset tsan
	cmake --build --preset tsan
	scripts/with-mariadb.sh ctest --preset tsan $(CTEST_FLAGS)

# Builds the libFuzzer targets with clang (the fuzz preset) and runs each for
# FUZZ_SECONDS on its seed corpus; new inputs and crashers land in build/fuzz/work.
fuzz:
	scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz
	fuzz/run.sh $(FUZZ_SECONDS)

# Every fuzz target for about 5 seconds from its seeds alone; fails on any crash.
fuzz-smoke:
	scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz
	fuzz/run.sh --smoke 5

# Cross-builds build/windows/tarnwick-receiver.exe, one self-contained Windows
# x86-64 program, with mingw-w64; its third-party libraries land in build/windows-deps.
windows: windows-deps
	scripts/build-windows-deps.sh
	cmake --preset windows
	cmake --build --preset windows

# Builds the release preset, runs the benchmark suite against the real service
# and prints one table of figures beside their ceilings (about 10 minutes).
bench: release
	bench/run.sh

deps:
	scripts/install-deps.sh build

deb-deps:
	scripts/install-deps.sh deb

windows-deps:
	scripts/install-deps.sh windows

test-deps:
	scripts/install-deps.sh test

clean:
	rm -rf build
