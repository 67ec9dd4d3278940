# Thin wrappers over the CMake presets.

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 120

.PHONY: all setup run test sanitize fuzz bench format clean
.NOTPARALLEL:

all: build-release

setup:
	@JOBS=$(JOBS) scripts/setup.sh

build-%: setup
	cmake --preset $* --log-level=WARNING
	cmake --build --preset $* -j $(JOBS)

test-%: build-%
	ctest --preset $* -j $(JOBS)

# make run URL=rtmp://host/app/stream pushes to that server in place of a local one.
run: setup
	cmake --preset release --log-level=WARNING
	cmake --build --preset release -j $(JOBS) --target nexo-push
	@scripts/run.sh '$(URL)'

test: test-release

sanitize: test-asan test-tsan

fuzz:
	@JOBS=$(JOBS) scripts/setup.sh --fuzz
	cmake --preset fuzz --log-level=WARNING
	cmake --build build/fuzz -j $(JOBS) --target nexo-fuzz
	@scripts/fuzz.sh $(FUZZ_SECONDS)

# Every benchmark program, then the effects engine's figures in one table beside their targets.
# All of them run even when one fails; then make fails. NEXO_BENCH_CPUS=6-7 pins them all to those
# cores.
bench: build-release
	@status=0; \
	echo "== pipeline_bench"; \
	$${NEXO_BENCH_CPUS:+taskset -c $$NEXO_BENCH_CPUS} build/release/bin/pipeline_bench || \
		{ echo "pipeline_bench failed"; status=1; }; \
	scripts/bench.py build/release || status=1; \
	exit $$status

format: setup
	scripts/format.sh

clean:
	rm -rf build/release build/asan build/tsan build/fuzz
