# The two commands of the README, and a few more for developers.
JOBS ?= $(shell nproc)
# Protocols of the driver's dependency expression (make package DEPEX="PCD_PROTOCOL
# PLATFORM_BACKEND_PROTOCOL"); empty: the default set of cmake/Package.cmake.
DEPEX ?=
# The presets build with Ninja; a build folder configured before for another generator
# is configured afresh (--fresh) instead of failing.
fresh = $(if $(shell grep -s '^CMAKE_GENERATOR:INTERNAL=' $(1)/CMakeCache.txt | grep -v '=Ninja$$'),--fresh)
CONFIGURE = cmake --preset default $(call fresh,build) -DPRDXE_DEPEX="$(DEPEX)" >/dev/null

.PHONY: all build run debug test package bench fuzz format clean

all: build

build:
	@tools/ensure-deps.sh build
	@$(CONFIGURE)
	@cmake --build --preset default -j $(JOBS)

# Builds the driver and runs it in firmware (OVMF under QEMU), printing a report. Of the
# build, only what a command prints (errors) shows, not its progress.
run:
	@tools/ensure-deps.sh run
	@$(CONFIGURE)
	@out=$$(cmake --build --preset default -j $(JOBS) -- --quiet 2>&1); status=$$?; \
	  [ -z "$$out" ] || [ "$$out" = "ninja: no work to do." ] || echo "$$out"; exit $$status
	@tests/firmware/run-report.sh build

# Boots the rebuilt firmware with QEMU's debugger stub waiting and prints the gdb commands
# that stop at the driver's entry point (symbols from build/image/PlatformRuntimeDxe.debug.efi).
debug: build
	@tests/firmware/run-debug.sh build

# Builds everything and runs every test: host suite under sanitizers, image checks,
# firmware boots and short fuzz runs.
test:
	@tools/ensure-deps.sh test
	@$(CONFIGURE)
	@cmake --build --preset default -j $(JOBS)
	@ctest --preset default

# build/package: the image, its dependency expression, the FFS file, the INF, the public
# headers and SHA256SUMS.
package:
	@tools/ensure-deps.sh build
	@$(CONFIGURE)
	@cmake --build --preset default -j $(JOBS) --target package
	@cd build/package && cat SHA256SUMS

bench:
	@tools/ensure-deps.sh bench
	@cmake --preset bench $(call fresh,build/bench) >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@tools/bench.sh build/bench

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
