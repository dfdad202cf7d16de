# The two commands of the README. Everything else is CMake.
BUILD ?= build
JOBS  ?= $(shell nproc)
# The windowed figures need a display: a virtual one when there is none
# (the OpenGL figures always run on one: they are llvmpipe's).
XVFB  := $(if $(DISPLAY),,$(CURDIR)/tools/virtual_display.sh)

.PHONY: setup configure build run test bench fuzz asan asan-configure asan-compile clean

setup:
	@bash tools/setup.sh

configure: setup
	@[ -f $(BUILD)/build.ninja ] || echo "configuring the build in $(BUILD)/"
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only what the run needs: the runtime, our BIOS, the demo's module and its
# disc. The default title's folder holds its game.toml; run files land there too.
run: configure
	@echo "building the runtime, our BIOS and the demo (a first build takes a few minutes)"
	@cmake --build $(BUILD) -j $(JOBS) --target kestravin-run
	@echo "booting the demo from $(BUILD)/run"
	@cd $(BUILD)/run && ../frontend/kestravin-run

# Every test, then the sanitizer configuration compiled (nothing run): the
# whole make asan takes too long to run each time, and nothing else would
# notice that it no longer builds.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory asan-compile

# Run in the build folder, where what the programs write (the exit trace) lands.
bench: build
	@cd $(BUILD) && tests/bench/kestravin-bench
	@cd $(BUILD) && tests/bench/kestravin-bench-tcc
	@cd $(BUILD) && tests/bench/kestravin-bench-demo
	@cd $(BUILD) && tests/bench/kestravin-bench-demo-tcc
	@cd $(BUILD) && tests/bench/kestravin-bench-overlay
	@cd $(BUILD) && tests/bench/kestravin-bench-resident
	@cd $(BUILD) && $(XVFB) tests/bench/kestravin-bench-window
	@cd $(BUILD) && $(CURDIR)/tools/virtual_display.sh tests/bench/kestravin-bench-gl
	@sh tests/bench/translate_big.sh $(BUILD) .
	@cd $(BUILD) && tests/bench/kestravin-bench-translator

# Every fuzz target for FUZZ_SECONDS (default 60) each, in parallel; clang,
# in its own build folder. Not part of test.
fuzz:
	@bash tools/setup.sh sanitizers
	@bash tests/fuzz/run_fuzz.sh

# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer;
# any report fails the test that meets it.
ASAN_BUILD ?= build-asan
# A sanitizer build compiles everything anew; ccache keeps the next one short.
CCACHE := $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
asan-configure: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=address,undefined \
	  $(CCACHE) >/dev/null

asan: asan-configure
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# The runtime's code compiled in the sanitizer configuration, nothing run.
asan-compile: asan-configure
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target kv_runtime_objects

clean:
	rm -rf $(BUILD)
