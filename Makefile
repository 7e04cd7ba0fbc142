# Thin wrapper over the CMake presets: every target here is one preset's configure, build and run.
JOBS ?= $(shell nproc)

.PHONY: all deps test check checks format clang tsan bench-build demo build install clean bench fuzz \
	memcheck memcheck-ci

all: build

# Installs the packages a fresh machine lacks (apt-get, only when missing).
deps:
	@tools/install-deps

build: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

# Builds with AddressSanitizer and UndefinedBehaviorSanitizer (any finding stops the test) and runs
# every test with ctest.
test: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Builds the reference queue server, the desk host and the hall board, then plays a scripted
# clinic morning against the server on its built-in sample clinic, with the hall board beside it
# (its URL is printed; at a terminal the run waits for Enter so that the board can be opened);
# ends by itself otherwise (non-zero when a step failed).
# It installs only what the build needs (tools/install-deps demo: no test tools, no npm).
demo:
	@tools/install-deps demo
	cmake --preset demo
	cmake --build --preset demo -j $(JOBS)
	build/demo/demo/varnet-desk --scripted

# The benchmarks (Google Benchmark's varnet_bench, varnet_peer_bench beside Redis, the log-in wave),
# Release build, then the check of the figures written in docs/performance.md: tools/check-figures
# reruns every command of its table (each figure a ratio to a baseline of the same run, pinned,
# with its spread over five rounds or repetitions) and fails when a figure is not reproduced
# within its spread. About 9 minutes from a built tree on the shared 15-core machine
# (docs/performance.md gives the time of each command), plus the Release build from a fresh one.
bench:
	@tools/install-deps bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	tools/check-figures

# libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer (clang): every target for
# FUZZ_SECONDS (default 60) with FUZZ_JOBS processes each; reports executions and findings.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
fuzz:
	@tools/install-deps fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run-fuzzers build/fuzz

# Every test program (and the corpus replays) once under valgrind memcheck, non-sanitized Debug
# build; any error or leak fails. MEMCHECK_SKIP names test programs not to run (CI's form below).
VALGRIND = valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect -q
MEMCHECK_SKIP ?=
memcheck:
	@tools/install-deps memcheck
	cmake --preset memcheck
	cmake --build --preset memcheck -j $(JOBS)
	@set -e; for program in build/memcheck/tests/*_tests; do \
		case " $(MEMCHECK_SKIP) " in *" $$(basename $$program) "*) \
			echo "memcheck $$program: not run (MEMCHECK_SKIP)"; continue ;; esac; \
		echo "memcheck $$program"; $(VALGRIND) $$program --gtest_brief=1; done
	@set -e; for target in text dispatch session server; do \
		echo "memcheck $${target}_replay"; \
		$(VALGRIND) build/memcheck/fuzz/$${target}_replay fuzz/corpus/$$target; done

# What CI runs (.ci/run), every part even when one fails, and fails when any did. A fresh clone's
# whole run took 2,508 s with taskset -c 0,1 (2 cores of the shared machine, busy with other
# builds, before the console, HL7 and appointments suites came) and 1,383 s with taskset -c 0-11
# (2027-01-04):
#   format       clang-format --dry-run --Werror over every C++ file (tools/check-format)
#   test         g++ with ASan/UBSan and -Werror, every test (the layer check among them)
#   clang        clang with -Werror, every target built (not run)
#   tsan         g++ with ThreadSanitizer, the suites that start threads (the tsan test
#                preset names them: the password pool, the checkpointer, the board, HTTP,
#                the link keeper)
#   bench-build  the benchmarks built (not run)
#   memcheck-ci  memcheck: its build, then the programs below one at a time
check:
	$(MAKE) -k test checks

# Every part of check but the tests.
checks:
	$(MAKE) -k format clang tsan bench-build memcheck-ci

format:
	@tools/install-deps check
	tools/check-format

clang:
	@tools/install-deps check
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench-build:
	@tools/install-deps check
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)

# CI's memcheck: every test program and replay but the simulator's. sim_tests plays queueing days
# against the server process, which valgrind does not follow: under valgrind it is 165 s of the
# simulator's own arithmetic on 2 cores, a quarter of the run, for code that `make test` runs
# under ASan. The longest of the others on 2 cores: server_tests 241 s, siblings_tests 59,
# attacks_tests 40, demo_tests 37, chaos_tests 30, server_replay 23. trace_tests is minutes of a
# server under strace, whose own memory is the server's (under ASan in `make test`), the test's a
# log reader's. `make memcheck` runs all.
MEMCHECK_CI_SKIP = sim_tests trace_tests
memcheck-ci:
	$(MAKE) memcheck MEMCHECK_SKIP="$(MEMCHECK_CI_SKIP)"

install:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	cmake --install build/release $(if $(PREFIX),--prefix $(PREFIX),)

clean:
	rm -rf build
