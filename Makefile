# Entry points. `make demo` and `make test` do all the set-up themselves.
JOBS ?= $(shell nproc)
RELEASE_DIR ?= build/release
TEST_DIR ?= build/asan
TSAN_DIR ?= build/tsan
FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
CMAKE_FLAGS ?=
# Where `make install` puts the programs, completions and man pages;
# DESTDIR (empty by default) is put in front of it, for packaging.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all setup build install deb test demo soak bench tsan fuzz format format-check lint clean

all: build

# Every package any target needs; each target installs its own share.
setup:
	@./scripts/setup.sh all

build:
	@./scripts/setup.sh build
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

# The release build's tarn-cli and tarn-lab, their shell completions and
# man pages, under $(DESTDIR)$(PREFIX).
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_DIR) --prefix "$(PREFIX)"

# The Debian package of the release build, in build/deb/: what `install`
# puts under /usr, plus the systemd service and daily timer of scheduled
# backups and their settings file (packaging/, scripts/make-deb.sh).
deb: build
	@./scripts/setup.sh deb
	@./scripts/make-deb.sh $(RELEASE_DIR) build/deb

test:
	@./scripts/setup.sh test
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 300

tsan:
	@./scripts/setup.sh tsan
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_TSAN=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -L threads --timeout 300

# The fuzz targets (fuzz/), each run for FUZZ_SECONDS; FUZZ_TARGETS="url uuid"
# runs only those. Fails when a target finds a crash, a leak or a hang.
fuzz:
	@./scripts/setup.sh fuzz
	@CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
		-DTARN_FUZZ=ON -DTARN_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(if $(FUZZ_TARGETS),$(addprefix fuzz_,$(FUZZ_TARGETS)),fuzz_all)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run.sh $(FUZZ_DIR)

demo: build
	@./scripts/setup.sh demo
	@./scripts/demo.sh $(RELEASE_DIR)

# The fault soak (tests/soak, docs/soak.md): randomized rounds of backup,
# restore and diff against the sandbox with faults, restarts and signals,
# bounded by SOAK_ROUNDS and SOAK_SECONDS (whichever comes first; neither:
# 100 rounds). SOAK_SEED fixes the first round's seed; SOAK_REPLAY=SEED runs
# that one round again.
SOAK_ROUNDS ?=
SOAK_SECONDS ?=
SOAK_SEED ?=
SOAK_REPLAY ?=
soak: build
	@./scripts/setup.sh soak
	@python3 tests/soak/soak.py --build $(RELEASE_DIR) $(if $(SOAK_ROUNDS),--rounds $(SOAK_ROUNDS)) \
		$(if $(SOAK_SECONDS),--seconds $(SOAK_SECONDS)) $(if $(SOAK_SEED),--seed $(SOAK_SEED)) \
		$(if $(SOAK_REPLAY),--replay $(SOAK_REPLAY))

bench:
	@./scripts/setup.sh bench
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_BENCH=ON -DTARN_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@./bench/run.sh build/bench

format:
	@./scripts/setup.sh format
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Fails, naming the files, when a source is not formatted as `make format`
# would leave it (the same clang-format, the root .clang-format).
format-check:
	@./scripts/setup.sh format
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror 2>/dev/null || { \
		echo "Not formatted (run 'make format'):" >&2; \
		git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run 2>&1 | grep -o '^[^:]*:' | sort -u | tr -d ':' >&2; \
		exit 1; }

# clang-tidy with the checks of .clang-tidy over the sources of src/ and
# tools/, using the compile commands of the test build. Fails on any finding.
LINT_DIR ?= $(TEST_DIR)
LINT_TIDY ?= run-clang-tidy-16
lint:
	@./scripts/setup.sh lint
	@cmake -S . -B $(LINT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	@$(LINT_TIDY) -quiet -j $(JOBS) -p $(LINT_DIR) '$(CURDIR)/(src|tools)/.*\.cpp$$'

clean:
	rm -rf build
