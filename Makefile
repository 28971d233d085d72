# Entry points for people and CI. Each target installs what is missing first.
.PHONY: run release test deps test-deps windows windows-deps clean bench

CTEST_FLAGS ?= --timeout 900

# Builds the optimised service and runs it on SQLite (set RECEIVER_ADMIN_PASSWORD).
run: release
	./build/release/tarnwick-receiver

release: deps
	cmake --preset release
	cmake --build --preset release

# Builds everything and runs every test through CTest, against a throw-away
# MariaDB server that lives only for the run.
test: test-deps
	cmake --preset ci
	cmake --build --preset ci
	scripts/with-mariadb.sh ctest --preset ci $(CTEST_FLAGS)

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

windows-deps:
	scripts/install-deps.sh windows

test-deps:
	scripts/install-deps.sh test

clean:
	rm -rf build
