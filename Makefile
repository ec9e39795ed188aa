# A thin wrapper over CMake: make demo, make test, make bench.
BUILD ?= build
JOBS ?= $(shell nproc)
BIN := $(BUILD)/farrowquill

.PHONY: all deps configure build test demo bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo $(BIN)

bench: build
	@bench/run.sh $(BIN)

clean:
	rm -rf $(BUILD)
