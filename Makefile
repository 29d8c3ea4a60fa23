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
# Paths under the checkout hash as relative ones, so other checkouts of the tree share the cache.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: test deps venv build test-cpp test-python test-asan demo fuzz bench clean

test: test-cpp test-python test-asan

deps:
	@tools/install-deps.sh

$(VENV)/.stamp: requirements-test.txt
	test -x $(VPY) || $(PYTHON) -m venv $(VENV)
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
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) -m pytest -q -p no:cacheprovider -n 4 tests/python

# The quickstart against the local stand-ins: nothing leaves loopback.
demo: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) examples/quickstart.py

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

# Benchmarks, each a ratio against a baseline measured in the same run: the JSON reader
# against nlohmann-json on a 1 MiB answer; the frame's own cost against plain Python calls and
# run_in_executor; the exec round trip (poll, run_sync) and the output stream's throughput
# against raw http.client.
bench: build
	$(BUILD)/bench/json_list_bench
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/frame_bench.py
	$(VPY) bench/exec_round_trip.py
	$(VPY) bench/output_stream_bench.py

# The JSON reader under libFuzzer (clang), seeded with every body the table tests read; then
# the event reader and the strict base64 decoder.
# Not part of `make test`. FUZZ_TIME bounds the run in seconds.
FUZZ := build/fuzz
FUZZ_TIME ?= 60
FUZZ_CXX ?= clang++-14
FUZZ_SOURCES := src/core/json/reader.cpp src/core/json/writer.cpp src/core/text.cpp \
  src/app/control/wire_decode.cpp src/app/control/service_error_wire.cpp src/app/session/procs_decode.cpp src/app/session/health_decode.cpp \
  tests/fuzz/json_reader_fuzz.cpp
# The event reader (cut anywhere) and the strict base64 decoder.
SSE_FUZZ_SOURCES := src/app/session/sse.cpp src/core/text.cpp tests/fuzz/sse_fuzz.cpp

fuzz: build
	@tools/install-deps.sh clang-14 libclang-rt-14-dev
	rm -rf $(FUZZ)/seeds && mkdir -p $(FUZZ)/seeds $(FUZZ)/corpus
	TARNWICK_FUZZ_SEEDS=$(abspath $(FUZZ)/seeds) $(BUILD)/tests/cpp/tarnwick_core_tests >/dev/null
	TARNWICK_FUZZ_SEEDS=$(abspath $(FUZZ)/seeds) $(BUILD)/tests/cpp/tarnwick_app_tests >/dev/null
	$(FUZZ_CXX) -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	  -Isrc $(FUZZ_SOURCES) -lfmt -o $(FUZZ)/json_reader_fuzz
	$(FUZZ)/json_reader_fuzz -max_total_time=$(FUZZ_TIME) -timeout=10 -max_len=16384 -rss_limit_mb=2048 \
	  -dict=tests/fuzz/json.dict -print_final_stats=1 $(FUZZ)/corpus $(FUZZ)/seeds
	mkdir -p $(FUZZ)/sse-corpus
	$(FUZZ_CXX) -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	  -Isrc $(SSE_FUZZ_SOURCES) -lfmt -o $(FUZZ)/sse_fuzz
	$(FUZZ)/sse_fuzz -max_total_time=$(FUZZ_TIME) -timeout=10 -max_len=16384 -rss_limit_mb=2048 \
	  -dict=tests/fuzz/sse.dict -print_final_stats=1 $(FUZZ)/sse-corpus

clean:
	rm -rf build
