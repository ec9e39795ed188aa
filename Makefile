# A thin wrapper over CMake: make demo, make test, make bench, make install,
# make package.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
BIN := $(BUILD)/farrowquill
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test demo bench clean install package

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFQ_TESTS=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The demo needs the program only: no test dependencies, no test binaries.
demo:
	@scripts/install-deps build
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFQ_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target farrowquill
	@scripts/demo $(BIN)

bench: build
	@bench/run.sh $(BIN)

# PREFIX chooses where, DESTDIR stages the files under another root.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package for /usr in $(BUILD)/package.
package: build
	@cd $(BUILD) && cpack

clean:
	rm -rf $(BUILD)

# A directory fuzz/ exists: without .PHONY the target would count as made.
.PHONY: fuzz
fuzz: build
	@fuzz/run.sh $(FUZZ_SECONDS) $(BUILD)

# Debug builds under sanitizers: every test but the Node clients' under
# AddressSanitizer and UBSan, then the threaded ones under ThreadSanitizer.
# Any report stops the process, so the test that saw it fails.
SAN_JOBS ?= 2
SAN_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
TSAN_TARGETS := farrowquill sse_test sse_binary_test runner_test engine_test \
	action_test plan_test mcp_test faults_test
TSAN_TESTS := ^(SSEServerTest|SSEServerLimitsTest|HttpPaths|QueryValue|ListenSSE|ServeSSE|SSEClient|SSEProcess|ServerFaults|ServerFaultsFewFiles)\.|ThreadsAtOnce|Concurrent|Overlap

.PHONY: test-sanitize
test-sanitize: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DFQ_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(SAN_JOBS)
	@cd build-asan && $(SAN_ENV) ctest --output-on-failure -j $(SAN_JOBS) \
		-E '^interop\.'
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DFQ_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(SAN_JOBS) --target $(TSAN_TARGETS)
	@cd build-tsan && $(SAN_ENV) ctest --output-on-failure -j $(SAN_JOBS) \
		-R '$(TSAN_TESTS)'
