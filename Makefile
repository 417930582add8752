# Two environments run the same abi3 wheel: Python 3.12 with NumPy 1.26 and
# Python 3.13 with NumPy 2.x. The wheel is built once, in the 3.13 environment.
SHELL := /bin/bash
.DEFAULT_GOAL := test

WERROR ?= OFF
ENVS := py312 py313
py312_VERSION := 3.12
py312_NUMPY := numpy==1.26.*
py313_VERSION := 3.13
py313_NUMPY := numpy>=2,<3
asan_VERSION := 3.13
asan_NUMPY := numpy>=2,<3
TEST_DEPS := pytest scipy pyteomics
# The demonstration draws its picture with matplotlib; the benchmarks compare with these peers.
DEMO_DEPS := matplotlib
BENCH_DEPS := matplotlib sagepy pyopenms mokapot
BUILD_DEPS := "scikit-build-core>=0.10" cmake ninja

SOURCES := $(shell find common analysis rawdata python -type f 2>/dev/null) CMakeLists.txt pyproject.toml

.PHONY: setup wheel test demo bench sanitize fuzz clean dev dev-test $(addprefix test-,$(ENVS))

.deps.stamp: tools/system-deps
	tools/system-deps
	touch $@

.venv/%/ready: .deps.stamp
	rm -rf .venv/$*
	"$$(tools/find-python $($*_VERSION))" -m venv .venv/$*
	.venv/$*/bin/pip install -q --upgrade pip
	.venv/$*/bin/pip install -q "$($*_NUMPY)" $(TEST_DEPS) $(if $(filter py313,$*),$(BUILD_DEPS))
	touch $@

setup: $(addprefix .venv/,$(addsuffix /ready,$(ENVS)))

dist/.stamp: .venv/py313/ready $(SOURCES)
	rm -rf dist
	.venv/py313/bin/pip wheel -q . --no-build-isolation --no-deps -w dist \
	    -Ccmake.define.NATIVE_WERROR=$(WERROR)
	touch $@

wheel: dist/.stamp

.venv/%/installed: dist/.stamp .venv/%/ready
	.venv/$*/bin/pip install -q --force-reinstall --no-deps dist/*.whl
	touch $@

# A static pattern rule: implicit rules are not searched for phony targets.
$(addprefix test-,$(ENVS)): test-%: .venv/%/installed
	cd tests && ../.venv/$*/bin/python -m pytest -q -p no:cacheprovider .

test: $(addprefix test-,$(ENVS))

.venv/py313/demo-deps: .venv/py313/ready
	.venv/py313/bin/pip install -q $(DEMO_DEPS)
	touch $@

.venv/py313/bench-deps: .venv/py313/ready
	.venv/py313/bin/pip install -q $(BENCH_DEPS)
	touch $@

demo: .venv/py313/installed .venv/py313/demo-deps
	.venv/py313/bin/python demo/run.py

# Every bench/bench_*.py in turn, then one table of all their results.
bench: .venv/py313/installed .venv/py313/bench-deps
	.venv/py313/bin/python bench/run_all.py

# The test suite against a build with AddressSanitizer and UBSan. The runtime
# is preloaded into the interpreter; leaks of the interpreter itself are not
# reported.
sanitize: .venv/py313/ready .venv/asan/ready
	rm -rf .venv/asan-dist
	.venv/py313/bin/pip wheel -q . --no-build-isolation --no-deps -w .venv/asan-dist \
	    -Cbuild-dir=build/sanitize -Ccmake.define.NATIVE_SANITIZE=ON -Ccmake.build-type=Debug
	.venv/asan/bin/pip install -q --force-reinstall --no-deps .venv/asan-dist/*.whl
	cd tests && LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ../.venv/asan/bin/python -m pytest -q -p no:cacheprovider .

# A longer fuzzing campaign than the suite's smoke test: every callable of both
# modules with hostile arguments, in FUZZ_JOBS watched child processes for about
# FUZZ_SECONDS. A crash or a hang is printed with its callable, arguments and a
# command that replays it.
FUZZ_SECONDS ?= 1800
FUZZ_SEED ?= 1
FUZZ_JOBS ?= 4
fuzz: .venv/py313/installed
	cd tests && ../.venv/py313/bin/python fuzz/_fuzz_engine.py --seconds $(FUZZ_SECONDS) --seed $(FUZZ_SEED) \
	    --cases 100000000 --batches $(FUZZ_JOBS) --jobs $(FUZZ_JOBS)

# Development builds in a tree of one's own, importable with PYTHONPATH=$(BUILD):
#   make dev BUILD=build/dev && make dev-test BUILD=build/dev TESTS=tests/analysis
BUILD ?= build/dev
JOBS ?= 4
TESTS ?= .
dev: .venv/py313/ready
	[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(CURDIR)/.venv/py313/bin/python \
	    -DNATIVE_WERROR=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

dev-test: dev
	for e in $(ENVS); do PYTHONPATH=$(CURDIR)/$(BUILD) .venv/$$e/bin/python -m pytest -q -p no:cacheprovider $(TESTS) || exit 1; done

clean:
	rm -rf build dist .venv .deps.stamp
