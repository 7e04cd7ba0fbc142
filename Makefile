# Thin wrapper over the CMake presets: every target here is one preset's configure, build and run.
JOBS ?= $(shell nproc)

.PHONY: all deps test demo build install clean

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

demo: deps
	@echo "The desk demo is still to come: it arrives with the reference server and the desk host."
	@echo "Until then, 'make test' builds the library and runs its tests."

install:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	cmake --install build/release $(if $(PREFIX),--prefix $(PREFIX),)

clean:
	rm -rf build
