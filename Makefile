# The two entry points of the README, and a few helpers.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps format bench clean demo package windows windows-deps windows-package macos-tools \
	macos-deps macos macos-package macos-zip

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

# The macOS program's libraries, built once per version and architecture into
# $(MAC)/deps (see scripts/macos-deps.sh).
MAC_DEPS = $(abspath $(MAC))/deps
macos-deps: macos-tools
	scripts/macos-deps.sh $(MAC)/tools $(MAC_DEPS) $(JOBS)

# The macOS program: one build tree per architecture ($(MAC)/x86_64,
# $(MAC)/aarch64), joined into the universal $(MAC)/vorn-agent. It trusts the
# cloud's origins only, as the packages do. MAC_TESTS=ON cross-builds the
# unit-test programs too (nothing here runs them).
MAC_ARCHS = x86_64 aarch64
MAC_TESTS ?= OFF
macos: macos-deps
	for arch in $(MAC_ARCHS); do \
	  cmake -S . -B $(MAC)/$$arch -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/zig-macos.cmake \
	    -DVORN_MACOS_ARCH=$$arch -DVORN_MACOS_TOOLS=$(abspath $(MAC))/tools \
	    -DVORN_MACOS_DEPS="$$(cat $(MAC_DEPS)/$$arch/prefixes)" -DCMAKE_BUILD_TYPE=Release \
	    -DVORN_BUILD_BENCH=OFF -DVORN_DEV_ORIGINS=OFF -DVORN_BUILD_TESTS=$(MAC_TESTS) -DVORN_WERROR=ON && \
	  cmake --build $(MAC)/$$arch -j $(JOBS) || exit 1; \
	done
	llvm-lipo-14 -create $(foreach arch,$(MAC_ARCHS),$(MAC)/$(arch)/vorn-agent) -output $(MAC)/vorn-agent

# The macOS package: $(MAC)/package/VORN-Agent-<version>-macos.zip, "VORN
# Agent.app" with Install.command and Uninstall.command beside it
# (packaging/README.md). macos-zip packs a program file that is already there,
# $(MAC_PROGRAM), without building it.
MAC_PROGRAM ?= $(MAC)/vorn-agent
MACOS_ZIP = /usr/bin/python3 packaging/macos/build_package.py --program "$(MAC_PROGRAM)" --output-dir "$(MAC)/package"
macos-package: macos
	$(MACOS_ZIP)
macos-zip:
	$(MACOS_ZIP)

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
# The test command's stage of the portable POSIX forms (the macOS program's,
# core/platform/posix/system_calls.h) built into the Linux program: the core
# and platform cases and the cases that start the program (status, gates,
# restart and stop, the launcher, SSH through the test hosts, the live
# preview, the cloud over HTTPS). A spawn there cannot close every other
# descriptor as Linux's and macOS's can, so the two cases of a descriptor
# some library left inheritable are not theirs; that every descriptor the
# program opens is close-on-exec is checked instead (HubFaults.NoDescriptor...).
PORTABLE_TARGETS = vorn-agent child_helper core_tests exec_tests exec_host_tests server_tests \
	launcher_tests cloud_tests spruthub_tests faults_tests testhost_host_tests
PORTABLE_TESTS = ^(RunChild|LocalProgramText|Sha1|Base64|RandomBytes|Files|ReadWholeFile|Json|PlainHttp|AbsolutePath|UserStateDir|Regex|RequestSecrets|RequireString|Member|SocketWait|Utf8|Text|TlsClientTest|WebClient|RunLocal|RunSsh|SshCommand|HttpServerBind|HttpServerTest|ApiControl|Status[A-Za-z]+|AgentProgram|Launcher|LocalHttp|OtherAccount|OtherAccountPort|AgentHttps|LivePreview|AgentKnownHosts|SshInChildProcesses|PasswordSsh|Ssh/BothWays)\.|^HubFaults\.NoDescriptor
PORTABLE_EXCLUDED = ^(RunChild|RunLocal)\.ChildInheritsOnlyItsThreeStreams$$

# The cases against the Windows program spend most of their time waiting (on
# Wine's start, on the peers' time-outs, on the test hosts' port lock), so two
# more run at once than there are jobs.
WINDOWS_CASE_JOBS = $(shell echo $$(( $(JOBS) + 2 )))

# Installs, builds and passes every test: the normal build, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, then
# every fuzz target for 30 s (clang, tests/fuzz/), then the threaded tests
# under ThreadSanitizer, then the portable POSIX forms' stage, then the
# Windows program and its tests under Wine,
# and the normal build's cases that start the program once more against the
# Windows program (the "windows" label), then the macOS program, its unit-test
# programs and its package cross-built and read as files (the "macos" label).
test: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_WERROR=ON -DVORN_WINDOWS_BUILD=$(abspath $(WIN)) \
	  -DVORN_MACOS_BUILD=$(abspath $(MAC))
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure -LE 'windows|macos'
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
	cmake -S . -B $(BUILD)-portable -DVORN_PORTABLE_POSIX=ON -DVORN_WERROR=ON -DVORN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)-portable -j $(JOBS) --target $(PORTABLE_TARGETS)
	ctest --test-dir $(BUILD)-portable -j $(JOBS) --output-on-failure -R '$(PORTABLE_TESTS)' -E '$(PORTABLE_EXCLUDED)'
	$(MAKE) windows-deps
	$(WIN_CONFIGURE) -DVORN_BUILD_TESTS=ON -DVORN_WERROR=ON
	cmake --build $(WIN) -j $(JOBS) --target all windows-package
	ctest --test-dir $(WIN) -j $(JOBS) --output-on-failure
	ctest --test-dir $(BUILD) -j $(WINDOWS_CASE_JOBS) --output-on-failure -L windows
	$(MAKE) macos-package MAC_TESTS=ON
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure -L macos

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-fuzz $(BUILD)-tsan $(BUILD)-portable $(BUILD)-package $(WIN) $(MAC)
