# The two commands of the README. Everything else is CMake.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: setup configure build run test bench clean

setup:
	@bash tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The default title's folder holds its game.toml; run files land there too.
run: build
	@cd $(BUILD)/run && ../frontend/kestravin-run

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@$(BUILD)/tests/bench/kestravin-bench
	@$(BUILD)/tests/bench/kestravin-bench-tcc
	@$(BUILD)/tests/bench/kestravin-bench-demo
	@$(BUILD)/tests/bench/kestravin-bench-demo-tcc

clean:
	rm -rf $(BUILD)
