# `make test` installs what is missing, builds, and runs the C++ and Python tests.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/release
ASAN := build/asan
TSAN := build/tsan
JOBS ?= $(shell nproc)
CMAKE := $(VENV)/bin/cmake

# Tests never leave loopback and never read the developer's AWS files.
export AWS_EC2_METADATA_DISABLED := true
export AWS_CONFIG_FILE := /dev/null
export AWS_SHARED_CREDENTIALS_FILE := /dev/null
export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Paths under the checkout hash as relative ones, so other checkouts of the tree share the cache.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: test deps venv build build-asan build-tsan tsan test-cpp test-python test-asan demo fuzz bench clean

# Each thing is built once: the release tree makes the module, the test module and the tools the
# Python tests drive; the C++ tests are built and run in the sanitized tree only.
test: test-python test-cpp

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
	  -DTARNWICK_BUILD_TESTS=ON -DTARNWICK_BUILD_CPP_TESTS=OFF -DPython_EXECUTABLE=$(abspath $(VPY))
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# The libraries and the C++ tests under AddressSanitizer and UBSan (the module is not built here),
# unoptimised: the sanitizers check the same, its files compile in about half the time, and the
# tests take no longer to run.
build-asan: venv
	$(CMAKE) -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
	  -DTARNWICK_SANITIZE=ON -DTARNWICK_BUILD_MODULE=OFF -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_CPP_TESTS=ON
	$(CMAKE) --build $(ASAN) -j $(JOBS)

test-python: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) -m pytest -q -p no:cacheprovider -n 4 tests/python

# The quickstart (one sandbox's whole journey), then the longer tour, against the local
# stand-ins: nothing leaves loopback.
demo: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) examples/quickstart.py
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) examples/tour.py

# The C++ tests, under AddressSanitizer and UBSan.
test-cpp: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(VENV)/bin/ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)
	# The HTTP client's loopback tests again, through the sanitized probe.
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  TARNWICK_HTTP_PROBE=$(abspath $(ASAN))/tests/cpp/tarnwick_http_probe \
	  $(VPY) -m pytest -q -p no:cacheprovider tests/python/test_http_client.py tests/python/test_sigv4_botocore.py

test-asan: test-cpp

# The C++ tests under ThreadSanitizer, lightly optimised (it is slow at -O0). Not part of `make test`.
# What TSAN cannot see (code in the uninstrumented system libraries, Asio's fences) is suppressed
# in tests/tsan.supp. A child of fork() starts threads of its own by design (the fork tests),
# which TSAN refuses unless told. TSAN_ARGS passes ctest options (e.g. `-R edges`).
build-tsan: venv
	$(CMAKE) -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 \
	  -DTARNWICK_SANITIZE_THREAD=ON -DTARNWICK_BUILD_MODULE=OFF -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_CPP_TESTS=ON
	$(CMAKE) --build $(TSAN) -j $(JOBS)

tsan: build-tsan
	TSAN_OPTIONS="suppressions=$(abspath tests/tsan.supp) second_deadlock_stack=1 die_after_fork=0 $(TSAN_OPTIONS)" \
	  $(VENV)/bin/ctest --test-dir $(TSAN) --output-on-failure -j $(JOBS) $(TSAN_ARGS)

# Benchmarks, each a ratio against a baseline measured in the same run: the JSON reader
# against nlohmann-json on a 1 MiB answer; the frame's own cost against plain Python calls and
# run_in_executor; a full sync's hashing and packing against sha256sum and GNU tar; the image
# build inputs (collection plus zip against Info-ZIP and Python's zipfile, the context digest
# against sha256sum); the Sigstore verifier against sigstore-python; an idle Sandbox property
# read against a plain Python property read; the exec round trip (poll, run_sync) and the
# output stream's throughput and run_to_completion against raw http.client; the CPU of making a session and
# the memory of many idle sessions (and of sessions after one call) on one asyncio loop against aiohttp's
# ClientSession; a port forward against going direct to
# the same canned servers (requests per second on 1 and 16 connections, a 64 MiB body,
# WebSocket echoes), and again with native far ends and clients (the module's CPU and the
# latency it adds per request); a large upload's time and peak memory against a raw http.client PUT; the
# tunnel's throughput (plain and verified, each way and both ways) against one core's
# ChaCha20-Poly1305 sealing and a raw loopback copy, its connections per second against raw
# loopback connections, and its round trips with and without TCP_NODELAY.
bench: build
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target json_list_bench
	$(BUILD)/bench/json_list_bench
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/frame_bench.py
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/sandbox_bench.py
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/session_bench.py
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/sessions_bench.py
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/upload_bench.py
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/completion_bench.py
	$(VPY) bench/workspace_bench.py $(BUILD)/tests/tools/workspace_call
	$(VPY) bench/image_inputs_bench.py $(BUILD)/tests/tools
	$(VPY) bench/sigstore_bench.py
	$(VPY) bench/exec_round_trip.py
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/stream_bench.py
	$(VPY) bench/output_stream_bench.py
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/port_forward_bench.py
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target port_forward_native_bench
	$(BUILD)/bench/port_forward_native_bench
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target tunnel_bench
	$(BUILD)/bench/tunnel_bench

# The fuzz targets under libFuzzer (clang): the JSON reader, the extraction of downloaded
# archives, the Noise readers, the ignore-file parser and matcher (checked against a plain
# recursive matcher), the Dockerfile readers, each seeded from the table tests, and the event
# reader with the strict base64 decoder and the quick reading of an output record; and the
# tunnel pump over arbitrary daemon bytes.
# Not part of `make test`. FUZZ_TIME bounds the run in seconds.
FUZZ := build/fuzz
FUZZ_TIME ?= 60
FUZZ_CXX ?= clang++-14
NOISE_FUZZ_SOURCES := src/edges/noise/kk.cpp src/edges/noise/primitives.cpp src/edges/tunnel/prologue.cpp src/core/x25519.cpp \
  tests/fuzz/noise_fuzz.cpp
FUZZ_SOURCES := src/core/json/reader.cpp src/core/json/writer.cpp src/core/redact.cpp src/core/text.cpp \
  src/app/control/wire_decode.cpp src/app/control/service_error_wire.cpp src/app/session/procs_decode.cpp src/app/session/health_decode.cpp \
  tests/fuzz/json_reader_fuzz.cpp
# The extraction of downloaded archives, seeded with every archive the workspace tests unpack.
UNPACK_FUZZ_SOURCES := src/edges/workspace/extract.cpp src/edges/workspace/paths.cpp src/edges/files/sibling_file.cpp \
  src/core/glob/glob.cpp src/core/text.cpp tests/fuzz/unpack_fuzz.cpp
# Ignore files and the Dockerfile readers.
IGNORE_FUZZ_SOURCES := src/app/ignore/rules.cpp src/app/images/dockerfile_rules.cpp src/core/text.cpp \
  src/core/words.cpp src/core/unicode.cpp tests/fuzz/ignore_rules_fuzz.cpp
# The event reader (cut anywhere), the strict base64 decoder and the quick reading of an
# output event (against the strict reader).
SSE_FUZZ_SOURCES := src/app/session/sse.cpp src/app/session/output_event.cpp src/core/json/reader.cpp src/core/redact.cpp \
  src/core/text.cpp tests/fuzz/sse_fuzz.cpp

fuzz: build-asan
	@tools/install-deps.sh clang-14 libclang-rt-14-dev
	rm -rf $(FUZZ)/seeds && mkdir -p $(FUZZ)/seeds $(FUZZ)/corpus $(FUZZ)/ignore-corpus
	TARNWICK_FUZZ_SEEDS=$(abspath $(FUZZ)/seeds) $(ASAN)/tests/cpp/tarnwick_core_tests >/dev/null
	TARNWICK_FUZZ_SEEDS=$(abspath $(FUZZ)/seeds) $(ASAN)/tests/cpp/tarnwick_app_tests >/dev/null
	$(FUZZ_CXX) -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	  -Isrc $(FUZZ_SOURCES) -lfmt -o $(FUZZ)/json_reader_fuzz
	$(FUZZ)/json_reader_fuzz -max_total_time=$(FUZZ_TIME) -timeout=10 -max_len=16384 -rss_limit_mb=2048 \
	  -dict=tests/fuzz/json.dict -print_final_stats=1 $(FUZZ)/corpus $(FUZZ)/seeds
	rm -rf $(FUZZ)/tar-seeds && mkdir -p $(FUZZ)/tar-seeds $(FUZZ)/tar-corpus
	TARNWICK_FUZZ_TAR_SEEDS=$(abspath $(FUZZ)/tar-seeds) $(ASAN)/tests/cpp/tarnwick_edges_tests \
	  --gtest_filter='Unpack.*' >/dev/null
	$(FUZZ_CXX) -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	  -Isrc $(UNPACK_FUZZ_SOURCES) -larchive -lfmt -o $(FUZZ)/unpack_fuzz
	$(FUZZ)/unpack_fuzz -max_total_time=$(FUZZ_TIME) -timeout=10 -max_len=65536 -rss_limit_mb=2048 \
	  -dict=tests/fuzz/tar.dict -print_final_stats=1 $(FUZZ)/tar-corpus $(FUZZ)/tar-seeds
	# The Noise readers: the daemon's handshake reply and transport frames, seeded from the
	# engine's test vectors.
	rm -rf $(FUZZ)/noise-seeds && mkdir -p $(FUZZ)/noise-seeds $(FUZZ)/noise-corpus
	TARNWICK_FUZZ_SEEDS=$(abspath $(FUZZ)/noise-seeds) $(ASAN)/tests/cpp/tarnwick_edges_tests \
	  --gtest_filter='NoiseKk.*' >/dev/null
	$(FUZZ_CXX) -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	  -Isrc -Itests/cpp $(NOISE_FUZZ_SOURCES) -lcrypto -o $(FUZZ)/noise_fuzz
	$(FUZZ)/noise_fuzz -max_total_time=$(FUZZ_TIME) -timeout=10 -max_len=70000 -rss_limit_mb=2048 \
	  -print_final_stats=1 $(FUZZ)/noise-corpus $(FUZZ)/noise-seeds
	$(FUZZ_CXX) -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	  -Isrc $(IGNORE_FUZZ_SOURCES) -lfmt -licuuc -o $(FUZZ)/ignore_rules_fuzz
	$(FUZZ)/ignore_rules_fuzz -max_total_time=$(FUZZ_TIME) -timeout=10 -max_len=8192 -rss_limit_mb=2048 \
	  -dict=tests/fuzz/ignore.dict -print_final_stats=1 $(FUZZ)/ignore-corpus
	mkdir -p $(FUZZ)/sse-corpus
	$(FUZZ_CXX) -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	  -Isrc $(SSE_FUZZ_SOURCES) -lfmt -o $(FUZZ)/sse_fuzz
	$(FUZZ)/sse_fuzz -max_total_time=$(FUZZ_TIME) -timeout=10 -max_len=16384 -rss_limit_mb=2048 \
	  -dict=tests/fuzz/sse.dict -print_final_stats=1 $(FUZZ)/sse-corpus
	# The tunnel pump over arbitrary daemon bytes (g++, sanitized tree, its own driver).
	$(CMAKE) --build $(ASAN) -j $(JOBS) --target tunnel_pump_fuzz
	mkdir -p $(FUZZ)/pump && cd $(FUZZ)/pump && ASAN_OPTIONS=detect_leaks=1 TARNWICK_FUZZ_SECONDS=$(FUZZ_TIME) \
	  $(abspath $(ASAN))/tests/cpp/tunnel_pump_fuzz

clean:
	rm -rf build
