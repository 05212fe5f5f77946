# The two entry points of the repository; each does all the set-up it needs first.
#   make demo   extract features from a generated batch and print a summary
#   make check  every test: make test, then make matrix (what CI runs)
# and the parts and extras:
#   make test   the C++ unit tests (CTest) and the Python tests (pytest), then both again against
#               a build with AddressSanitizer and UndefinedBehaviorSanitizer, and the C++ tests
#               under ThreadSanitizer
#   make matrix the Python tests against pip-installed builds for every CPython of the machine
#               (the whole suite on the newest, the main paths on the others)
#   make matrix-all    the same with the whole suite on every interpreter, each building its own
#                      wheel from the source tree
#   make interpreters  CPython 3.14 and 3.15 for the matrix, Debian's builds, once per machine
#   make tsan   the C++ unit tests under ThreadSanitizer alone
#   make fuzz   the fuzz test of extract_features' argument with 10^5 drawn calls (tools/fuzz.sh)
PY := .venv/bin/python
CPP_BUILD := build/cpp-tests

.PHONY: demo test check setup cpp-test py-test bench bench-batch format fuzz matrix matrix-all wheel \
	interpreters

setup:
	@tools/setup.sh

demo: setup
	$(PY) -W "ignore:The global interpreter lock:RuntimeWarning" examples/demo.py

test: setup cpp-test py-test asan-test tsan

check: test matrix

# $(call configure,BUILD_DIR,CMAKE_ARGS[,PREFIX]): configures a CMake build tree quietly (the log
# is shown when configuring fails); PREFIX, if given, runs cmake (e.g. tools/core_ccache.sh).
configure = @mkdir -p $(1) && $(3) .venv/bin/cmake -S . -B $(1) -G Ninja -DMOVRA_WERROR=ON $(2) \
	> $(1).configure.log 2>&1 || (cat $(1).configure.log; exit 1)

# The native core's objects come from the module's build of `make setup` (tools/core_ccache.sh).
cpp-test:
	$(call configure,$(CPP_BUILD),-DMOVRA_BUILD_MODULE=OFF -DMOVRA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release,tools/core_ccache.sh)
	@tools/core_ccache.sh .venv/bin/cmake --build $(CPP_BUILD)
	.venv/bin/ctest --test-dir $(CPP_BUILD) --output-on-failure -j 4

py-test:
	$(PY) -m pytest -q

fuzz: setup
	@tools/fuzz.sh

bench: setup
	$(PY) benchmarks/bench_features.py
	$(PY) benchmarks/bench_median.py

# Whole batches against the comprehension, NumPy, pandas and polars, in the GIL venv of the peers.
bench-batch:
	@tools/bench_env.sh
	.venv-bench/bin/python benchmarks/bench_batch.py $(BENCH_ARGS)

format:
	clang-format -i $$(git ls-files 'core/*.cpp' 'core/*.hpp')

# --- sanitizer runs ---------------------------------------------------------------------------
# One AddressSanitizer + UndefinedBehaviorSanitizer build tree holds both the C++ tests and the
# modules (movra and movra_frames._native, with the native core they share); they are installed
# into a directory of its own that the Python run puts first on
# the path, so the regular .venv keeps its regular build. The interpreter is not instrumented: the
# module's sanitizer runtime and libstdc++ are preloaded (the runtime must come first, and it
# finds the C++ exception functions it wraps only in libraries loaded with it). LeakSanitizer runs
# for the C++ tests; in the interpreter, which keeps much of its memory to the end, it is off.
# allocator_may_return_null lets an exhausted allocation reach the module's own report and abort.
comma := ,
ASAN_BUILD := build/asan
ASAN_SITE := $(ASAN_BUILD)/site
SANITIZER_OPTIONS := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ASAN_OPTIONS=allocator_may_return_null=1:detect_stack_use_after_return=1:strict_init_order=1
TSAN_BUILD := build/tsan
# Both sanitizer trees compile with -O1 and line tables only (-g1): their reports keep every frame's
# function, file and line, and the GoogleTest-heavy test files compile in about 40% of the time of
# -O2 -g, which on CI's two processors was most of each sanitizer stage.
SANITIZER_BUILD_TYPE := -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"

.PHONY: asan-test asan-build asan-cpp-test asan-py-test tsan

asan-test: asan-cpp-test asan-py-test

asan-build: setup
	$(call configure,$(ASAN_BUILD),-DMOVRA_SANITIZE=address$(comma)undefined -DMOVRA_BUILD_TESTS=ON \
		$(SANITIZER_BUILD_TYPE) -DPython_EXECUTABLE=$(abspath $(PY)))
	@.venv/bin/cmake --build $(ASAN_BUILD) -j 4
	@.venv/bin/cmake --install $(ASAN_BUILD) --prefix $(ASAN_SITE) > /dev/null

# Tests that preload a library of their own put it before the runtime; the link-order check that
# refuses this is off, the library's calls reach the runtime's wrappers all the same.
asan-cpp-test: asan-build
	$(SANITIZER_OPTIONS):detect_leaks=1:verify_asan_link_order=0 .venv/bin/ctest --test-dir $(ASAN_BUILD) --output-on-failure -j 4

asan-py-test: asan-build
	@module=$$(echo $(abspath $(ASAN_SITE))/movra.*.so) && \
	export LD_PRELOAD="$$(ldd $$module | awk '/libasan|libstdc\+\+/ { printf "%s ", $$3 }')" \
		PYTHONPATH=$(abspath $(ASAN_SITE)) $(SANITIZER_OPTIONS):detect_leaks=0 && \
	echo "pytest against $$module, preloading $$LD_PRELOAD" && \
	$(PY) -c 'import movra, sys; movra.__file__ == sys.argv[1] or sys.exit("imported " + movra.__file__)' \
		$$module && \
	$(PY) -c 'from movra_frames import _native as m; import sys; \
		m.__file__.startswith(sys.argv[1]) or sys.exit("imported " + m.__file__)' \
		$(abspath $(ASAN_SITE))/movra_frames/ && \
	$(PY) -m pytest -q

tsan: setup
	$(call configure,$(TSAN_BUILD),-DMOVRA_SANITIZE=thread -DMOVRA_BUILD_MODULE=OFF \
		-DMOVRA_BUILD_TESTS=ON $(SANITIZER_BUILD_TYPE))
	@.venv/bin/cmake --build $(TSAN_BUILD) -j 4
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		.venv/bin/ctest --test-dir $(TSAN_BUILD) --output-on-failure -j 4

# Packaging. `make wheel`: dist/ gets an sdist and, built from it, a wheel for every interpreter of
# the matrix, each carrying its own oneTBB (auditwheel). `make matrix`: movra is installed into a
# fresh venv for every CPython 3.11, 3.12, 3.13, 3.13t, 3.14, 3.14t, 3.15 and 3.15t the machine
# has, with NumPy 2 (and 1.26 where it has wheels), from the wheel of `make wheel` (on 3.12 from
# pip's own build of the tree), and the suite runs against each installed module, and against
# each wheel where no system oneTBB is visible; `make matrix-all` runs the whole suite on each,
# every interpreter building from the tree.
interpreters:
	@tools/interpreters.sh

wheel: setup interpreters
	@tools/matrix_wheel.sh

matrix: setup wheel
	@tools/matrix.sh

matrix-all: setup wheel
	@MATRIX_ALL=1 tools/matrix.sh
