# Every target installs what it needs first, so each works on a fresh Debian machine.
BUILD := build
SANITIZED_BUILD := build-sanitize
# `make run` builds a program whose compiled-in base URL is the stand-in's, on a fixed port.
RUN_BUILD := build-run
STANDIN_PORT := 47615
# The newer release that the demo's stand-in offers: the same sources built with a newer version.
RELEASE_BUILD := build-run-release
RELEASE_VERSION := 0.6.0
DEMO_KEY_SETTING = -DQUARVANE_UPDATER_PUBKEY=$$(/usr/bin/python3 scripts/demo.py key $(RUN_BUILD)/demo-key)
JOBS := $(shell nproc)

.PHONY: deps node-deps build sanitized-build test unit lint run stop package bench format

deps:
	./scripts/install-deps.sh

# The page's script library, the page tests' and benchmark's npm packages and the page's linter and
# formatter, exactly as the lock file has them.
node-deps: deps
	npm ci --no-audit --no-fund

build: node-deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

sanitized-build: node-deps
	cmake -S . -B $(SANITIZED_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
	cmake --build $(SANITIZED_BUILD) -j $(JOBS)

test: lint build sanitized-build node-deps
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(SANITIZED_BUILD) --output-on-failure -j $(JOBS)

# The quick loop: the C++ tests that need no display and no desktop peer (CTest label unit; the
# others are labelled page and desktop).
unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

# The demo signs its release with a key pair of its own, made once in $(RUN_BUILD)/demo-key; both
# builds trust its public half. Without a display it starts a private one and leaves it running.
run: node-deps
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -UQUARVANE_VERSION \
	  -DQUARVANE_BASE_URL=http://127.0.0.1:$(STANDIN_PORT) $(DEMO_KEY_SETTING)
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVANE_VERSION=$(RELEASE_VERSION) \
	  -DQUARVANE_BASE_URL=http://127.0.0.1:$(STANDIN_PORT) $(DEMO_KEY_SETTING)
	cmake --build $(RUN_BUILD) -j $(JOBS) --target quarvane-uploader generate_log
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target quarvane-uploader
	/usr/bin/python3 scripts/demo.py start $(RUN_BUILD)/quarvane-uploader $(RELEASE_BUILD)/quarvane-uploader \
	  $(STANDIN_PORT) $(RUN_BUILD)/demo

# Stops every process that `make run` started.
stop:
	/usr/bin/python3 scripts/demo.py stop $(RUN_BUILD)/demo

# The Debian package, in build/.
package: build
	cd $(BUILD) && cpack -G DEB

bench: build node-deps
	./bench/run.sh $(BUILD)

# The files that the formatters lay out: the C++ sources (.clang-format) and the page with its tests
# (.prettierrc.json; eslint.config.js holds the linter's rules).
CXX_FILES = git ls-files '*.cc' '*.h'
PAGE_FILES := web tests/web

# Fails on a C++ or page file that is not laid out as `make format` would, on a linter finding, or
# on an include spelled other than "folder/name.h" from its library's folder.
lint: node-deps
	$(CXX_FILES) | xargs clang-format --dry-run -Werror
	! git grep -nE '^#include "([^/"]*|[^"]*\.\./[^"]*)"' -- src config
	node_modules/.bin/prettier --check $(PAGE_FILES)
	node_modules/.bin/eslint $(PAGE_FILES)

format: node-deps
	$(CXX_FILES) | xargs clang-format -i
	node_modules/.bin/prettier --write $(PAGE_FILES)
