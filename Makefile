# The two entry points of the repository; each does all the set-up it needs first.
#   make demo   extract features from a generated batch and print a summary
#   make test   the C++ unit tests (CTest) and the Python tests (pytest)
#   make fuzz   the fuzz test of extract_features' argument with 10^5 drawn calls (tools/fuzz.sh)
PY := .venv/bin/python
CPP_BUILD := build/cpp-tests

.PHONY: demo test setup cpp-test py-test bench bench-batch format fuzz

setup:
	@tools/setup.sh

demo: setup
	$(PY) -W "ignore:The global interpreter lock:RuntimeWarning" examples/demo.py

test: setup cpp-test py-test

cpp-test:
	@mkdir -p build
	@.venv/bin/cmake -S . -B $(CPP_BUILD) -G Ninja -DMOVRA_BUILD_MODULE=OFF -DMOVRA_BUILD_TESTS=ON \
		-DMOVRA_WERROR=ON -DCMAKE_BUILD_TYPE=Release > $(CPP_BUILD).configure.log 2>&1 \
		|| (cat $(CPP_BUILD).configure.log; exit 1)
	@.venv/bin/cmake --build $(CPP_BUILD)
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
