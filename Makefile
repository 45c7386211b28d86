# make run   builds the program and runs it (the Qt window where a display exists,
#            the terminal console otherwise).
# make test  builds everything and runs every test.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build configure setup clean

run: build
	@if [ -x $(BUILD)/app/tavrin-console ]; then exec $(BUILD)/app/tavrin-console; \
	else echo "make run: the program is not part of this build yet; 'make test' runs what there is"; fi

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 600 -j$(JOBS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

configure: setup
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

setup:
	@bash scripts/setup

clean:
	rm -rf $(BUILD)
