# Kovalendra Player: top-level driver for the two builds and the tests.
#   make run      build, start the demo backend with sample clips and the player
#   make test     install what is missing, build both, run every suite
#   make test-linux / test-windows / test-page   one suite
#   make build    native Linux build        -> build/linux/KovalendraPlayer
#   make windows  Windows x64 cross-build   -> build/windows/KovalendraPlayer.exe

BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
LINUX_DIR := build/linux
WIN_DIR := build/windows

.PHONY: all deps deps-all build windows test test-linux test-windows test-page run bench clean

all: build

# The builds' packages; deps-all adds those of the tests and the demo.
deps:
	@scripts/install-deps build

deps-all:
	@scripts/install-deps

$(LINUX_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(LINUX_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

$(WIN_DIR)/build.ninja: CMakeLists.txt cmake/mingw-w64-x86_64.cmake | deps
	cmake -S . -B $(WIN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake

build: deps $(LINUX_DIR)/build.ninja
	cmake --build $(LINUX_DIR) -j $(JOBS)

windows: deps $(WIN_DIR)/build.ninja
	cmake --build $(WIN_DIR) -j $(JOBS)

# Everything, in phases (scripts/run-tests prints each one's wall time).
test:
	scripts/run-tests all

# One suite each; KP_TEST_JOBS sets ctest's -j, ARGS go to ctest or to
# tests/page/run.sh (see README, "Tests").
test-linux: deps-all build
	scripts/run-tests linux $(ARGS)

test-windows: deps-all windows
	scripts/run-tests windows $(ARGS)

test-page: deps-all build
	scripts/run-tests page $(ARGS)

run: deps-all build
	scripts/run-demo

clean:
	rm -rf build
