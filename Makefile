# KalBpl: the updater (Windows, cross-built), kalsrv and the tests.
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
ROOT := $(abspath .)
NATIVE := $(ROOT)/build/native
WIN := $(ROOT)/build/win
JOBS ?= $(shell nproc)

.PHONY: all deps native win dist test demo clean format format-check layers tidy lint
all: dist

deps:
	@scripts/ensure-deps.sh

native: deps
	@cmake -S . -B $(NATIVE) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(NATIVE) -j$(JOBS)

win: deps
	@cmake -S . -B $(WIN) -DCMAKE_TOOLCHAIN_FILE=$(ROOT)/cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(WIN) -j$(JOBS)

dist: native win
	@scripts/collect-dist.sh $(NATIVE) $(WIN) $(ROOT)/dist

test: dist
	@scripts/with-wine.sh ctest --test-dir $(NATIVE) --output-on-failure -j$(JOBS)

demo: dist
	@scripts/with-wine.sh scripts/demo.sh

# The code's habits: make format applies .clang-format to the whole tree, make lint checks the
# format, the direction of the layers' includes (scripts/check-layers.py) and runs clang-tidy
# (.clang-tidy) over the native build.
format: deps
	@scripts/lint.sh format

format-check: deps
	@scripts/lint.sh format-check

layers:
	@scripts/check-layers.py

tidy: deps
	@scripts/lint.sh tidy

lint: format-check layers tidy

clean:
	rm -rf build dist
