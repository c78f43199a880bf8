# Every target installs what it needs first, so each works on a fresh Debian machine.
BUILD := build
SANITIZED_BUILD := build-sanitize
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

run: build
	@echo "The desktop window is not built yet. Every command runs through: $(BUILD)/invoke NAME [JSON]"

bench: build node-deps
	./bench/run.sh $(BUILD)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i
