# The two commands a user needs: `make run` and `make test`.
# Three build folders: build-release/ is what `make run` builds and starts (optimised, no
# debug info); build/ is the test build with debug info, which the tests, the browser checks
# and the benchmarks run; build-asan/ is the test build under AddressSanitizer and
# UndefinedBehaviorSanitizer (`make test-asan`, run by CI after `make test`).
RELEASE_DIR ?= build-release
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)

# Any leak, memory fault or undefined behaviour stops the program with a report.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:check_initialization_order=1:strict_init_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: all build run test test-asan deps test-deps clean bench package

all: build

deps:
	@scripts/install-deps

# The browser checks' packages exactly as the lock file pins them, installed again when the
# pin changed; a Node.js older than they need stops here with one line.
test-deps:
	@scripts/install-deps --test
	@scripts/check-node
	@cd tests/browser && if ! node -e 'const l=require("./package-lock.json").packages["node_modules/playwright-core"].version; process.exit(require("./node_modules/playwright-core/package.json").version===l?0:1)' 2>/dev/null; then npm ci --no-audit --no-fund --loglevel=error; fi

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENVO_SANITIZE=ON -DBRENVO_WINDOW=OFF

build: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build
	$(RELEASE_DIR)/brenvo

test: test-deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Unit and integration tests only: the browser and window checks add nothing a sanitizer sees.
# The tests must run this build's executable, not one named by BRENVO_EXE in the shell.
test-asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && env -u BRENVO_EXE $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 300 -L '^(unit|integration)$$'

# The Debian package of the release build: build-release/brenvo_{version}_amd64.deb.
package: build
	cd $(RELEASE_DIR) && cpack -G DEB
	@ls $(RELEASE_DIR)/brenvo_*_amd64.deb

bench: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)
	bench/startup

clean:
	rm -rf $(RELEASE_DIR) $(BUILD_DIR) $(ASAN_DIR)
