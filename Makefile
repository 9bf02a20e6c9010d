# The two entry points: `make run` and `make test`. Both install what they need first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run test bench clean

setup:
	@bash scripts/setup

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Without ARGS: the example missions through the runner's folder pass (see examples/README.md).
run: build
	@$(if $(ARGS),./$(BUILD_DIR)/runner/kibo-mcp $(ARGS),python3 scripts/run-example $(BUILD_DIR))

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@bash bench/run

clean:
	rm -rf $(BUILD_DIR)
