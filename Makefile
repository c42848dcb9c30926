# The two entry points of the README, and a few helpers.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps format bench clean demo package windows windows-deps windows-package macos-tools

deps:
	scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Installs, builds and runs the agent (serving until stopped).
run: build
	$(BUILD)/vorn-agent

# The Debian package of the agent: $(BUILD)-package/package/vorn-agent_<version>_amd64.deb
# (see "Install as a package" in the README), from a build tree of its own
# without the development origins.
package: deps
	cmake -DSOURCE=$(CURDIR) -DTREE=$(abspath $(BUILD))-package -DJOBS=$(JOBS) -P cmake/build_package.cmake

# The Windows program, cross-built with MinGW-w64: $(WIN)/vorn-agent.exe with
# the logo beside it. Its libraries are built once into $(WIN)/deps (see
# scripts/windows-deps.sh).
WIN ?= build-win
WIN_DEPS = $(abspath $(WIN))/deps
windows-deps: deps
	scripts/windows-deps.sh $(WIN_DEPS) $(JOBS)

WIN_CONFIGURE = cmake -S . -B $(WIN) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DVORN_WINDOWS_DEPS="$$(cat $(WIN_DEPS)/prefixes)" -DVORN_BUILD_BENCH=OFF
windows: windows-deps
	$(WIN_CONFIGURE) -DVORN_BUILD_TESTS=OFF
	cmake --build $(WIN) -j $(JOBS)

# The Windows installer and the portable zip:
# $(WIN)/package/vorn-agent-<version>-x64.msi and .zip (packaging/README.md).
windows-package: windows
	cmake --build $(WIN) --target windows-package

# The macOS build's compilers: Zig 0.11 from npm, checked against the SHA-512
# kept in scripts/macos-zig.sh before it is unpacked, into $(MAC)/tools with
# a wrapper per target for cmake/zig-macos.cmake.
MAC ?= build-mac
macos-tools: deps
	scripts/macos-zig.sh $(MAC)/tools

# A simulated site on this machine to try every operation (needs root; see
# "Try it" in the README). Runs until Ctrl-C.
demo: build
	demo/site.sh --agent $(BUILD)/vorn-agent

# The test command's ThreadSanitizer stage: the local API server, the
# launcher, the command runner, the hub's live link and the peer-fault tests,
# with the real program under ThreadSanitizer too. A race in a child program
# (the agent the tests start) fails the stage through its report file.
TSAN_TARGETS = vorn-agent server_tests launcher_tests exec_tests spruthub_tests faults_tests faults_host_tests
TSAN_TESTS = ^(ApiControl|ApiLogo|ApiTest|HttpServerBind|HttpServerTest|Status[A-Za-z]+|AgentProgram|Launcher|LocalHttp|AgentDataDir|KnownHosts|NormalizeRemoteShellScript|RunLocal|RunSsh|SshCommand|SprutHubJsonRpc[A-Za-z]+|LivePreview[A-Za-z]*|HubFaults|CloudFaults[A-Za-z]*)\.
TSAN_REPORTS = $(abspath $(BUILD))-tsan/tsan-reports
# The cases against the Windows program spend most of their time waiting (on
# Wine's start, on the peers' time-outs, on the test hosts' port lock), so two
# more run at once than there are jobs.
WINDOWS_CASE_JOBS = $(shell echo $$(( $(JOBS) + 2 )))

# Installs, builds and passes every test: the normal build, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, then
# every fuzz target for 30 s (clang, tests/fuzz/), then the threaded tests
# under ThreadSanitizer, then the Windows program and its tests under Wine,
# and the normal build's cases that start the program once more against the
# Windows program (the "windows" label).
test: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON -DVORN_WINDOWS_BUILD=$(abspath $(WIN))
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure -LE windows
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_WERROR=ON -DVORN_BUILD_BENCH=OFF
	cmake --build $(BUILD)-asan -j $(JOBS)
	ctest --test-dir $(BUILD)-asan -j $(JOBS) --output-on-failure
	cmake -S . -B $(BUILD)-fuzz -DCMAKE_C_COMPILER=/usr/bin/clang -DCMAKE_CXX_COMPILER=/usr/bin/clang++ -DVORN_FUZZ=ON \
	  -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target vorn_fuzz
	tests/fuzz/run.sh $(BUILD)-fuzz 30
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TSAN=ON -DVORN_WERROR=ON -DVORN_BUILD_BENCH=OFF
	cmake --build $(BUILD)-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	TSAN_OPTIONS=log_path=$(TSAN_REPORTS)/race ctest --test-dir $(BUILD)-tsan -j $(JOBS) --output-on-failure -R '$(TSAN_TESTS)'; \
	  status=$$?; if ls $(TSAN_REPORTS)/race.* >/dev/null 2>&1; then cat $(TSAN_REPORTS)/race.*; exit 1; fi; exit $$status
	$(MAKE) windows-deps
	$(WIN_CONFIGURE) -DVORN_BUILD_TESTS=ON -DVORN_WERROR=ON
	cmake --build $(WIN) -j $(JOBS) --target all windows-package
	ctest --test-dir $(WIN) -j $(JOBS) --output-on-failure
	ctest --test-dir $(BUILD) -j $(WINDOWS_CASE_JOBS) --output-on-failure -L windows

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-fuzz $(BUILD)-tsan $(BUILD)-package $(WIN)
