# The two entry points: `make run` and `make test`. Both install what they need first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most tests wait on sockets, child processes and clocks rather than compute, so ctest runs four
# per core; the tests that do compute (the fuzz runs and the sanitizer builds) claim their cores
# through PROCESSORS in tests/CMakeLists.txt, counted in the same four slots per core.
TEST_JOBS ?= $(shell echo $$(( 4 * $(JOBS) )))
# The benchmark programs are built for `make bench` only: the tests and the example run do not
# use them. Once built in a folder they stay configured there.
BENCH ?= OFF

.PHONY: setup build run test bench clean

# What the set-up and the build say goes to standard error: `make run ARGS=...` leaves standard
# output to the program.
setup:
	@bash scripts/setup >&2

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(filter ON,$(BENCH)),-DKIBO_BUILD_BENCH=ON) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) >&2

# Without ARGS: the example missions through the runner's folder pass (see examples/README.md).
run: build
	@$(if $(ARGS),./$(BUILD_DIR)/runner/kibo-mcp $(ARGS),python3 scripts/run-example $(BUILD_DIR))

# On a failure, why each test failed is shown again at the end, where a log cut short keeps it.
test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 || \
	  { status=$$?; python3 $(CURDIR)/scripts/failed-tests .; exit $$status; }

bench: BENCH = ON
bench: build
	@bash bench/run

clean:
	rm -rf $(BUILD_DIR)
