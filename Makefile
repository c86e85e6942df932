# Thin wrapper over CMake; `make test` is what CI runs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test unit fuzz demo run clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	scripts/run-tests $(BUILD)

# Fuzz targets of the fragmented-MP4 readers (clang, libFuzzer, ASan, UBSan); FUZZ_SECONDS each.
fuzz: deps
	scripts/fuzz $(BUILD)/fuzz

demo: build
	scripts/demo $(BUILD)

run: build
	$(BUILD)/tivra-kelm

clean:
	rm -rf $(BUILD)
