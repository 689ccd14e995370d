# The two set-up commands: `make run` and `make test`.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: setup build run test unit-asan bench format package

setup:
	@bash scripts/setup.sh

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD)/mirl_desktop

test: build unit-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The core's unit tests again under AddressSanitizer and UBSan.
unit-asan: setup
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DMIRL_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target unit_tests
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# The update package in $(BUILD)/package; with SIGNING_KEY also its signature and latest.json.
package: build
	cmake -S . -B $(BUILD) -DMIRL_SIGNING_KEY="$(SIGNING_KEY)" -DMIRL_UPDATE_BASE_URL="$(UPDATE_BASE_URL)" >/dev/null
	cmake --build $(BUILD) --target update_package

# Start-up, idle, memory and exit of the program beside a bare web engine window, each figure
# beside its goal; BENCH_ARGS, e.g. "--runs 11 --idle-seconds 30"; then the capture and tray
# figures, and the start of a child under its keeper. Never part of `make test`.
bench: build
	@if [ -n "$$DISPLAY" ]; then $(BUILD)/bench/startup_bench $(BENCH_ARGS); \
	else bash scripts/with-display.sh $(BUILD)/bench/startup_bench $(BENCH_ARGS); fi
	$(BUILD)/bench/capture_bench
	QT_QPA_PLATFORM=offscreen $(BUILD)/bench/tray_bench
	$(BUILD)/bench/keeper_bench

format:
	find src tests bench tools -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i
