# The two commands of the README:
#   make run   installs what is missing, builds, lays out run/ and starts the server there
#   make test  installs what is missing (the browser checks' too), builds and runs every test
PORT ?= 8080
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps build run test clean windows-check

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The program folder is the executable's folder: run/ holds the server, its
# state files and the web client's files (copy them into run/).
run: build
	@mkdir -p run
	@cp -f $(BUILD)/orvanta-server run/orvanta-server
	@cd run && ./orvanta-server $(PORT)

test: build
	@bash scripts/install-deps --browser
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Windows platform layer cross-compiled and run under Wine (not part of test).
windows-check:
	@bash scripts/install-deps --windows
	@BUILD=$(BUILD) bash tests/windows/run-platform-check

clean:
	rm -rf $(BUILD)

# Benchmarks, never part of `make test`: installs wrk, nginx and zip, builds,
# and prints one line per figure (PASS or MISS against a floor measured in
# the same run). Exits 0 even when a figure misses.
# BENCH_ARGS="--only save,gzip" runs some groups only.
.PHONY: bench
bench: build
	@bash bench/run $(BUILD) $(BENCH_ARGS)

# Reliability checks, never part of `make test`: crash safety, hostile and
# slow clients, concurrency, short fuzzing and the end-to-end suite under
# sanitizers (tests/reliability/run). One line per figure.
.PHONY: reliability
reliability: deps
	@bash tests/reliability/run $(BUILD)
