# Two entry points: `make run` (a forecast on the bundled example; builds the programs only) and `make test`
# (every test).
BUILD ?= build
ASAN_BUILD ?= build-asan
EXAMPLE ?= examples/us_flu_2023
JOBS ?= $(shell nproc)

.PHONY: deps apps build run run-country test check-headers tidy test-sanitize bench clean

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DFORECAST_WERROR=ON

# The two programs only: what `make run` needs, without the tests and benchmarks.
apps: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target run_forecast plot_forecast

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: apps
	./$(BUILD)/run_forecast --folder_path $(EXAMPLE)
	./$(BUILD)/plot_forecast --folder_path $(EXAMPLE)

# The second example takes its population by location name from the store under examples/.
run-country: apps
	./$(BUILD)/run_forecast --folder_path examples/california_flu_2023 --data_folder_path examples/store
	./$(BUILD)/plot_forecast --folder_path examples/california_flu_2023

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every test, the end-to-end scripts included (they run this build's run_forecast), under AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer. The first report stops the process with status 86, which no
# run of the program gives on its own, and the scripts fail any run whose stderr holds a report.
SANITIZER_EXIT = 86
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:exitcode=$(SANITIZER_EXIT) \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0:exitcode=$(SANITIZER_EXIT) \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=$(SANITIZER_EXIT)

# every header under src/ compiled on its own, with its layer's flags and include paths only
check-headers: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target header_check -j $(JOBS)

# clang-tidy with the checks in .clang-tidy over src/ (minutes to tens of minutes: not part of CI)
tidy: deps $(BUILD)/build.ninja
	BUILD=$(BUILD) JOBS=$(JOBS) tools/run_clang_tidy.sh

test-sanitize: deps
	# warnings are errors in the Release build; under the sanitizers g++ 12 reports false
	# "maybe uninitialized" warnings from the standard library, so here they stay warnings
	# without MPI: the MPI library's own allocations would read as leaks; the MPI e2e test then
	# checks that an mpi definition is refused
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFORECAST_WERROR=OFF \
	  -DFORECAST_SANITIZE=ON -DFORECAST_BENCH=OFF -DFORECAST_MPI=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

bench: build
	for b in $(BUILD)/bench/bench_*; do $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
