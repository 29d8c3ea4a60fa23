# `make test` installs what is missing, builds, and runs the C++ and Python tests.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/release
ASAN := build/asan
JOBS ?= $(shell nproc)
CMAKE := $(VENV)/bin/cmake

# Tests never leave loopback and never read the developer's AWS files.
export AWS_EC2_METADATA_DISABLED := true
export AWS_CONFIG_FILE := /dev/null
export AWS_SHARED_CREDENTIALS_FILE := /dev/null
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: test deps venv build test-cpp test-python test-asan clean

test: test-cpp test-python test-asan

deps:
	@tools/install-deps.sh

$(VENV)/.stamp: requirements-test.txt
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-test.txt
	touch $@

venv: deps $(VENV)/.stamp

build: venv
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DTARNWICK_BUILD_TESTS=ON -DPython_EXECUTABLE=$(abspath $(VPY))
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test-cpp: build
	$(VENV)/bin/ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) -m pytest -q -p no:cacheprovider tests/python

# The C++ tests again under AddressSanitizer and UBSan (the module is not built here).
test-asan: venv
	$(CMAKE) -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 \
	  -DTARNWICK_SANITIZE=ON -DTARNWICK_BUILD_MODULE=OFF -DTARNWICK_BUILD_TESTS=ON
	$(CMAKE) --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(VENV)/bin/ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)
	# The HTTP client's loopback tests again, through the sanitized probe.
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  TARNWICK_HTTP_PROBE=$(abspath $(ASAN))/tests/cpp/tarnwick_http_probe \
	  $(VPY) -m pytest -q -p no:cacheprovider tests/python/test_http_client.py tests/python/test_sigv4_botocore.py

clean:
	rm -rf build
