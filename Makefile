# The two commands of the README, and a few more for developers. `make help` lists the
# targets: each is the rule whose line carries a "## " description.
JOBS ?= $(shell nproc)
# Protocols of the driver's dependency expression (make package DEPEX="PCD_PROTOCOL
# PLATFORM_BACKEND_PROTOCOL"); empty: the default set of cmake/Package.cmake.
DEPEX ?=
# Seconds each fuzzer runs in `make fuzz`.
FUZZ_SECONDS ?= 60
# `make bench PROFILE=1` also prints where the instructions of a translation go.
PROFILE ?= 0
# The presets build with Ninja; a build folder configured before for another generator
# is configured afresh (--fresh) instead of failing.
fresh = $(if $(shell grep -s '^CMAKE_GENERATOR:INTERNAL=' $(1)/CMakeCache.txt | grep -v '=Ninja$$'),--fresh)
CONFIGURE = cmake --preset default $(call fresh,build) -DPRDXE_DEPEX="$(DEPEX)" >/dev/null
# The package's digests go before the configure and build that make the package and come
# back as the build's last step, so a run stopped half way leaves a package folder without
# them, never digests of files it has since replaced or removed.
UNSEAL = rm -f build/package/SHA256SUMS

.PHONY: all help build run debug test package bench fuzz format goldens clean

all: build

help: ## lists these targets, one line each
	@sed -n 's/^\([a-z][a-z-]*\):.*## \(.*\)$$/\1\t\2/p' $(firstword $(MAKEFILE_LIST)) | \
	  awk -F '\t' '{ printf "  make %-9s %s\n", $$1, $$2 }'

build: ## builds the image, the host model and suite, the rebuilt firmware and the tools
	@tools/ensure-deps.sh build
	@$(UNSEAL)
	@$(CONFIGURE)
	@cmake --build --preset default -j $(JOBS)

# Builds the driver and runs it in firmware (OVMF under QEMU), printing a report. Of the
# build, only what a command prints (errors) shows, not its progress.
run: ## builds the driver and boots it in firmware (OVMF under QEMU), with a report
	@tools/ensure-deps.sh run
	@$(UNSEAL)
	@$(CONFIGURE)
	@out=$$(cmake --build --preset default -j $(JOBS) -- --quiet 2>&1); status=$$?; \
	  [ -z "$$out" ] || [ "$$out" = "ninja: no work to do." ] || echo "$$out"; exit $$status
	@tests/firmware/run-report.sh build

# Boots the rebuilt firmware with QEMU's debugger stub waiting and prints the gdb commands
# that stop at the driver's entry point (symbols from build/image/PlatformRuntimeDxe.debug.efi).
debug: build ## boots the firmware with QEMU's gdb stub waiting and prints the gdb commands
	@tools/ensure-deps.sh debug
	@tests/firmware/run-debug.sh build

# Builds everything and runs every test: host suite under sanitizers, image checks,
# firmware boots and short fuzz runs. A failed run ends with a summary of the failures.
test: ## builds everything and runs every test; a failure ends with a short summary
	@tools/ensure-deps.sh test
	@$(UNSEAL)
	@$(CONFIGURE)
	@cmake --build --preset default -j $(JOBS)
	@tools/run-tests.sh build --preset default

# build/package: the image, its dependency expression, the FFS file, the INF, the public
# headers and SHA256SUMS.
package: ## writes build/package, the module as integrators take it (DEPEX="..." picks its protocols)
	@tools/ensure-deps.sh build
	@$(UNSEAL)
	@$(CONFIGURE)
	@cmake --build --preset default -j $(JOBS) --target package
	@cd build/package && cat SHA256SUMS

bench: ## times and instruction counts of the driver, judged against its budgets (PROFILE=1: where they go)
	@tools/ensure-deps.sh bench
	@cmake --preset bench $(call fresh,build/bench) >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@PROFILE=$(PROFILE) tools/bench.sh build/bench

fuzz: ## runs every fuzzer for FUZZ_SECONDS (default 60) and prints their executions
	@tools/ensure-deps.sh fuzz
	@$(CONFIGURE)
	@cmake --build --preset default -j $(JOBS) --target fuzzers
	@tools/fuzz.sh build $(FUZZ_SECONDS) $(JOBS)

format: ## formats the C and C++ sources with clang-format and the repo's .clang-format
	@tools/ensure-deps.sh format
	@git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

# register-explain's golden answers (tests/register-explain/golden/) written again from
# what the tool prints now, after its words changed on purpose. Read the diff before it is
# committed: a golden file that records a wrong answer is a defect.
goldens: ## rewrites register-explain's golden answers from what it prints now (read the diff)
	@tools/ensure-deps.sh build
	@$(CONFIGURE)
	@cmake --build --preset default -j $(JOBS) --target register-explain
	@python3 tests/register-explain/run_golden.py build/register-explain --update

clean: ## removes build/
	rm -rf build
