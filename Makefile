# Two commands on a fresh machine:
#   make run   installs dependencies, builds Release, starts kivo-registry on :8089
#   make test  installs dependencies, builds the sanitizer test build, runs every test
CMAKE_FLAGS ?=
STORE ?= $(CURDIR)/kivo-store
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
# What the Release tree builds: the programs and their manual pages.
RELEASE_TARGETS = kivo-registry regtool kivo-manpages

.PHONY: deps test-deps build build-tsan release test run clean format install package

deps:
	@bash scripts/install-deps.sh

# Peers and tools only the tests drive (not needed by make run).
test-deps: deps
	@bash scripts/install-test-deps.sh

release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang $(CMAKE_FLAGS)
	cmake --build build/release --target $(RELEASE_TARGETS) -j $(JOBS)

build: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_SANITIZE=ON -DKIVO_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang $(CMAKE_FLAGS)
	cmake --build build/test -j $(JOBS)

# The same tests again under ThreadSanitizer (no fuzz targets there).
build-tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_SANITIZE=OFF -DKIVO_TSAN=ON -DKIVO_FUZZ=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang $(CMAKE_FLAGS)
	cmake --build build/tsan -j $(JOBS)

# The package test checks the Release tree's package, so make package runs
# first (ccache keeps a rebuild of unchanged sources short).
test: test-deps build build-tsan package
	TSAN_OPTIONS="suppressions=$(CURDIR)/tools/tsan.supp halt_on_error=1" ctest --test-dir build/tsan --output-on-failure -j $(JOBS) --timeout 600
	ctest --test-dir build/test --output-on-failure -j $(JOBS) --timeout 600

run: release
	mkdir -p $(STORE)/logs
	./build/release/kivo-registry -listen_addr :8089 -base-path $(STORE) -log_dir $(STORE)/logs

# Both programs with their manual pages, the systemd unit, its service user
# (sysusers.d) and a commented sample ini file under PREFIX (the ini file in
# PREFIX/etc, or /etc for PREFIX=/usr); DESTDIR stages them elsewhere. The
# Release tree is reconfigured for PREFIX (no recompilation: only the unit's
# and the manual pages' paths change).
install: release
	cmake -S . -B build/release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build build/release --target $(RELEASE_TARGETS) -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install build/release

# The same as a Debian package (prefix /usr, ini file in /etc) in build/package,
# with its debug symbols beside it (kivo-registry-dbgsym_*.ddeb).
package: release
	cmake -S . -B build/release -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build build/release --target $(RELEASE_TARGETS) -j $(JOBS)
	cpack --config build/release/CPackConfig.cmake -B build/package
	@ls build/package/*.deb

format:
	find src bench -name '*.cc' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
