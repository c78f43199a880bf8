# Every target installs what it needs first, so each works on a fresh Debian machine.
BUILD := build
SANITIZED_BUILD := build-sanitize
# `make run` builds a program whose compiled-in base URL is the stand-in's, on a fixed port.
RUN_BUILD := build-run
STANDIN_PORT := 47615
JOBS := $(shell nproc)

.PHONY: deps node-deps build sanitized-build test run bench format

deps:
	./scripts/install-deps.sh

# The page tests' and benchmark's one npm package, exactly as the lock file has it.
node-deps: deps
	npm ci --no-audit --no-fund

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

sanitized-build: deps
	cmake -S . -B $(SANITIZED_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
	cmake --build $(SANITIZED_BUILD) -j $(JOBS)

test: build sanitized-build node-deps
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(SANITIZED_BUILD) --output-on-failure -j $(JOBS)

run: deps
	@if [ -z "$$DISPLAY" ]; then \
	  echo "make run shows a desktop window and needs a display: DISPLAY is not set." >&2; exit 1; fi
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUARVANE_BASE_URL=http://127.0.0.1:$(STANDIN_PORT)
	cmake --build $(RUN_BUILD) -j $(JOBS) --target quarvane-uploader
	./scripts/run-with-standin.sh $(RUN_BUILD)/quarvane-uploader $(STANDIN_PORT)

bench: build node-deps
	./bench/run.sh $(BUILD)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i
