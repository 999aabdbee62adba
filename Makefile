# The two commands of the README:
#   make run   installs what is missing, builds, lays out run/ and starts the server there
#   make test  installs what is missing (the browser checks' too), builds (the Windows executable too)
#              and runs every test
PORT ?= 8080
BUILD ?= build
WINDOWS_BUILD ?= $(BUILD)-windows
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps deps-windows build run test clean windows windows-check release

# The office's package (named after APP_VERSION as the source gives it).
PACKAGE = $(shell bash scripts/release --path)

deps:
	@bash scripts/install-deps

deps-windows:
	@bash scripts/install-deps --windows

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The standalone Windows executable, cross-built with mingw-w64; prints its path.
windows: deps-windows
	@bash scripts/build-windows $(WINDOWS_BUILD) $(JOBS)

# The office's package from the Windows executable, prints its path:
# dist/orvanta-server-<APP_VERSION>-windows-x64.zip holding orvanta-server.exe,
# README-office.txt (docs/README-office.txt with CR LF) and SHA256SUMS.
release: windows
	@bash scripts/install-deps --release
	@bash scripts/release $(WINDOWS_BUILD)

# The program folder is the executable's folder: run/ holds the server, its
# state files and the web client's files (copy them into run/).
run: build
	@mkdir -p run
	@cp -f $(BUILD)/orvanta-server run/orvanta-server
	@cd run && ./orvanta-server $(PORT)

# The Linux build's tests with the browser checks, and the Windows build's
# under Wine (its unit tests, the smoke pass of the end-to-end suite against
# the .exe, and the office's package unpacked and started).
test: release deps
	@bash scripts/install-deps --browser
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVANTA_WINDOWS_BUILD=$(abspath $(WINDOWS_BUILD)) -DORVANTA_WINDOWS_PACKAGE=$(PACKAGE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Not part of test: the Windows platform layer's own checks, and the whole
# end-to-end suite against the Windows executable, under Wine.
windows-check: windows build
	@BUILD=$(BUILD) bash tests/windows/run-platform-check
	@bash tests/windows/run-e2e $(BUILD) $(abspath $(WINDOWS_BUILD))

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
