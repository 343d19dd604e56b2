# The two commands that matter: `make run` starts qorud with simulated events (and ARGS, e.g.
# `make run ARGS='--listen ws://127.0.0.1:9000'`), `make test` runs every test.
BUILD      ?= build
BUILD_SAN  ?= build-sanitize
BUILD_TSAN ?= build-tsan
BUILD_DEB  ?= build-deb
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
ARGS       ?=

.PHONY: all deps build run test test-unit test-sanitize test-tsan bench bench-fanout bench-shutdown bench-page bench-bridge soak fuzz format-check format man deb deb-symbols test-deb cross-check clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# qorud simulates no events unless asked; `make run` asks for one a second (ARGS may say otherwise).
run: build
	$(BUILD)/qorud --simulate 1 $(ARGS)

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

# The page in headless Chromium at 100 simulated events/s: the share of a minute its renderer's
# main thread was busy (bench/page/run.py; BENCH_PAGE_ARGS="--rate 500 --rounds 3" and the like).
BENCH_PAGE_ARGS ?=
bench-page: build
	/usr/bin/python3 bench/page/run.py --build $(BUILD) $(BENCH_PAGE_ARGS)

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

# The manual pages of qorud and qoru from their --help (help2man) and man/*.h2m.
man: build
	@QORU_EXTRA_PACKAGES="help2man" scripts/install-deps.sh
	scripts/make-man.sh $(BUILD)

# The Debian packages libqoru0, libqoru-dev, qorud and qoru-tools into $(BUILD_DEB), checked by
# lintian; deb-symbols also writes what the libraries export into debian/libqoru0.symbols (after
# adding an exported function); test-deb unpacks the packages and builds a host against them.
DEB_PACKAGES := debhelper lintian dpkg-dev fakeroot
deb:
	@QORU_EXTRA_PACKAGES="$(DEB_PACKAGES)" scripts/install-deps.sh
	scripts/build-deb.sh $(BUILD_DEB)

deb-symbols:
	@QORU_EXTRA_PACKAGES="$(DEB_PACKAGES)" scripts/install-deps.sh
	QORU_UPDATE_SYMBOLS=1 scripts/build-deb.sh $(BUILD_DEB)

test-deb: deb
	QORU_DEB_DIR=$(abspath $(BUILD_DEB)) QORU_SOURCE_DIR=$(CURDIR) /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/packaging
# Cross build for ARCH (arm64, armhf) with Debian's cross compiler, against a sysroot unpacked from
# Debian's packages of ARCH (scripts/make-sysroot.sh: the host's packages are not touched), and the
# unit tests run under qemu-user (death tests skipped there).
ARCH ?= arm64
CROSS_TRIPLET_arm64 := aarch64-linux-gnu
CROSS_TRIPLET_armhf := arm-linux-gnueabihf
CROSS_TRIPLET = $(or $(CROSS_TRIPLET_$(ARCH)),$(error ARCH=$(ARCH): arm64 or armhf))
CROSS_SYSROOT = $(abspath build-sysroot-$(ARCH))
cross-check:
	@QORU_EXTRA_PACKAGES="g++-$(CROSS_TRIPLET) qemu-user-static" scripts/install-deps.sh
	scripts/make-sysroot.sh $(ARCH) $(CROSS_SYSROOT)
	QORU_SYSROOT=$(CROSS_SYSROOT) cmake -S . -B build-$(ARCH) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/$(CROSS_TRIPLET).cmake
	cmake --build build-$(ARCH) -j $(JOBS)
	cd build-$(ARCH) && ctest --output-on-failure -j $(JOBS) -L unit
	@echo "cross-check $(ARCH): unit tests passed under qemu-user (death tests skipped under the emulator)"

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_TSAN) $(BUILD_FUZZ) $(BUILD_DEB)
