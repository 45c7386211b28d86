# make run   builds the program and runs it (the Qt window where a display exists,
#            the terminal console otherwise).
# make test  builds everything and runs every test.
# make sanitize  the same under AddressSanitizer and UBSan, in build-asan/.
# make stress    repeats the threaded and Qt tests of the test build 20 times.
# make fuzz      builds the fuzz targets with clang and runs each for SECONDS (60),
#                FUZZ_JOBS of them at once (1).
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

SECONDS ?= 60
FUZZ_JOBS ?= 1

.PHONY: run test build configure setup clean sanitize stress fuzz

run: build
	@if [ -x $(BUILD)/app/tavrin-console ]; then exec $(BUILD)/app/tavrin-console; \
	else echo "make run: the program is not part of this build yet; 'make test' runs what there is"; fi

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 60 -j$(JOBS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

configure: setup
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

setup:
	@bash scripts/setup

sanitize: setup
	@if [ ! -f build-asan/build.ninja ]; then cmake -S . -B build-asan -G Ninja -DTAVRIN_SANITIZE=address -DTAVRIN_BENCH=OFF; fi
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ctest --output-on-failure --timeout 180 -j$(JOBS)

stress: build
	cd $(BUILD) && ctest --output-on-failure --timeout 60 -j$(JOBS) -L threaded --repeat until-fail:20

fuzz:
	@bash scripts/setup --fuzz
	@if [ ! -f build-fuzz/build.ninja ]; then CXX=clang++-16 CC=clang-16 cmake -S . -B build-fuzz -G Ninja \
	    -DTAVRIN_FUZZ=ON -DTAVRIN_WERROR=OFF -DTAVRIN_BENCH=OFF; fi
	cmake --build build-fuzz -j$(JOBS) --target fuzz-targets
	FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/fuzz build-fuzz $(SECONDS)

clean:
	rm -rf $(BUILD)
