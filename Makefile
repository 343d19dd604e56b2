# The two commands that matter: `make run` starts qorud with its defaults (or with ARGS, e.g.
# `make run ARGS='--listen ws://127.0.0.1:9000'`), `make test` runs every test.
BUILD      ?= build
BUILD_SAN  ?= build-sanitize
BUILD_TSAN ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
ARGS       ?=

.PHONY: all deps build run test test-unit test-sanitize test-tsan bench bench-fanout bench-shutdown bench-bridge soak fuzz format-check format clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/qorud $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORU_SANITIZE=address
	cmake --build $(BUILD_SAN) -j $(JOBS)
	cd $(BUILD_SAN) && ctest --output-on-failure -j $(JOBS) -L unit

# The tests that deliver events from the dispatcher thread, under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQORU_SANITIZE=thread
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && ctest --output-on-failure -j $(JOBS) -L tsan

bench: build
	cmake --build $(BUILD) --target bench
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# qorud beside Mosquitto with the same subscribers (bench/fanout/run.py); prints the table.
BENCH_FANOUT_ARGS ?=
bench-fanout:
	@QORU_EXTRA_PACKAGES="mosquitto libssl-dev" scripts/install-deps.sh
	$(MAKE) build
	cmake --build $(BUILD) --target fanout_client
	/usr/bin/python3 bench/fanout/run.py --build $(BUILD) $(BENCH_FANOUT_ARGS)

# SIGTERM to qorud with 10,000 subscribed clients in a burst of events (bench/shutdown/run.py).
BENCH_SHUTDOWN_ARGS ?=
bench-shutdown: build
	/usr/bin/python3 bench/shutdown/run.py --build $(BUILD) $(BENCH_SHUTDOWN_ARGS)

# qoru bridge carrying 200 qorud devices into Mosquitto (bench/bridge/run.py): its CPU time per
# event and RSS beside the broker's CPU time per message.
BENCH_BRIDGE_ARGS ?=
bench-bridge: build
	/usr/bin/python3 bench/bridge/run.py --build $(BUILD) $(BENCH_BRIDGE_ARGS)

# qorud for DURATION seconds with 200 clients coming and going (scripts/soak.py): every delivery
# checked, qorud's RSS every 10 s. Not part of `make test`; SOAK_ARGS="--wrap heaptrack" and the
# like are passed on.
DURATION  ?= 600
SOAK_ARGS ?=
soak: build
	/usr/bin/python3 scripts/soak.py --build $(BUILD) --duration $(DURATION) $(SOAK_ARGS)

# The libFuzzer targets, built with clang, each run for FUZZ_SECONDS on its own corpus directory.
BUILD_FUZZ   ?= build-fuzz
FUZZ_SECONDS ?= 60
# Only the targets themselves: the shared libraries and the unit tests are not built with clang.
FUZZ_TARGETS := $(notdir $(basename $(wildcard tests/fuzz/fuzz_*.cpp)))
fuzz:
	@QORU_EXTRA_PACKAGES="clang" scripts/install-deps.sh
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORU_FUZZ=ON
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target $(FUZZ_TARGETS)
	@for f in $(BUILD_FUZZ)/fuzz/*; do mkdir -p $(BUILD_FUZZ)/corpus/$$(basename $$f); \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -timeout=5 $(BUILD_FUZZ)/corpus/$$(basename $$f) || exit 1; done

# The C and C++ sources against .clang-format (clang-format 14): format-check lists the files that
# differ and fails if there are any, format rewrites them. Neither is part of `make test`.
format-check:
	@QORU_EXTRA_PACKAGES="clang-format" scripts/install-deps.sh
	@JOBS=$(JOBS) scripts/format.sh --check

format:
	@QORU_EXTRA_PACKAGES="clang-format" scripts/install-deps.sh
	@JOBS=$(JOBS) scripts/format.sh --apply

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_TSAN) $(BUILD_FUZZ)
