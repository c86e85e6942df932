# Thin wrapper over CMake; `make test` is what CI runs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test unit fuzz soak demo run clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	scripts/run-tests $(BUILD)

# Fuzz targets (clang, libFuzzer, ASan, UBSan): the fragmented-MP4 readers FUZZ_SECONDS each,
# the readers of text (settings, log masking, camera list, RPC replies, camera state)
# FUZZ_TEXT_SECONDS each.
fuzz: deps
	scripts/fuzz $(BUILD)/fuzz

# An operator's day under the real program: SOAK_SECONDS (1800) of native cycling, one camera
# with alerts and the in-page decoder side by side, the server restarting and stalling
# throughout, with each process's private memory, frozen pictures and recoveries watched
# (scripts/soak).
soak: build
	scripts/soak $(BUILD)

demo: build
	scripts/demo $(BUILD)

run: build
	$(BUILD)/tivra-kelm

clean:
	rm -rf $(BUILD)
