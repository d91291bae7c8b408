# make run   : install what is missing, build, and run the main job on the virtual camera
# make test  : install what is missing, build, and run the whole test suite, the soak last
#              (SOAK_SECONDS of bus time with random camera faults)
# make asan  : the test suite under AddressSanitizer + UndefinedBehaviorSanitizer
# make tsan  : the test suite under ThreadSanitizer (the soak excepted)
# make clang : the test suite built with clang (Debian's clang-14)
# make bench : benchmarks with the comparison libraries
# make fuzz  : the settings-file parser under libFuzzer (clang-14), a fixed number of cases
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: run test asan tsan clang bench fuzz deps build

deps:
	./scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./scripts/main-job.sh $(BUILD)

# Bus seconds of the soak test (label soak); it runs at 4 times real time.
SOAK_SECONDS ?= 600

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300 -LE soak
	cd $(BUILD) && TARNOCAM_SOAK_SECONDS=$(SOAK_SECONDS) ctest --output-on-failure --timeout 1800 -L soak

asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNOCAM_ASAN=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest -j $(JOBS) --output-on-failure --timeout 600 -LE soak

tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNOCAM_TSAN=ON >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j $(JOBS) --output-on-failure --timeout 900 -LE soak

clang:
	./scripts/deps.sh --clang
	cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	cmake --build build-clang -j $(JOBS)
	cd build-clang && ctest -j $(JOBS) --output-on-failure --timeout 300 -LE soak

bench:
	./scripts/deps.sh --bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTARNOCAM_BENCH=ON -DTARNOCAM_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	./scripts/bench.sh build-bench

FUZZ_RUNS ?= 100000
fuzz:
	./scripts/deps.sh --fuzz
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DTARNOCAM_ASAN=ON -DTARNOCAM_FUZZ=ON -DTARNOCAM_TESTS=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_script_file
	rm -rf build-fuzz/corpus && mkdir -p build-fuzz/corpus && cp installations/*.csr build-fuzz/corpus/
	./build-fuzz/fuzz/fuzz_script_file -seed=1 -runs=$(FUZZ_RUNS) -max_len=8192 build-fuzz/corpus
