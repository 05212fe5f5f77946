# The two entry points of the repository; each does all the set-up it needs first.
#   make demo   extract features from a generated batch and print a summary
#   make test   the C++ unit tests (CTest) and the Python tests (pytest)
PY := .venv/bin/python
CPP_BUILD := build/cpp-tests

.PHONY: demo test setup cpp-test py-test bench format matrix wheel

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

bench: setup
	$(PY) benchmarks/bench_features.py

format:
	clang-format -i $$(git ls-files 'core/*.cpp' 'core/*.hpp')

# Packaging. `make wheel`: dist/ gets an sdist and, built from it, a wheel that carries its own
# oneTBB (auditwheel). `make matrix`: pip builds and installs movra into a fresh venv for every
# CPython 3.11, 3.12, 3.13 and 3.13t the machine has, with NumPy 2 and 1.26, and the suite runs
# against each installed module, and against the wheel where no system oneTBB is visible.
wheel: setup
	@tools/matrix_wheel.sh

matrix: setup wheel
	@tools/matrix.sh
