# The two commands of the README, and a few more for developers.
JOBS ?= $(shell nproc)

.PHONY: all build run test bench fuzz format clean

all: build

build:
	@tools/ensure-deps.sh build
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

# Builds the driver and runs it in firmware (OVMF under QEMU), printing a report.
run:
	@tools/ensure-deps.sh run
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)
	@tests/firmware/run-report.sh build

# Builds everything and runs every test: host suite under sanitizers, image checks,
# firmware boots and short fuzz runs.
test:
	@tools/ensure-deps.sh test
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)
	@ctest --preset default

bench:
	@tools/ensure-deps.sh bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@tools/bench.sh build/bench

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
