# Entry points for people and CI. Each target installs what is missing first.
.PHONY: run release test deps test-deps clean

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

deps:
	scripts/install-deps.sh build

test-deps:
	scripts/install-deps.sh test

clean:
	rm -rf build
