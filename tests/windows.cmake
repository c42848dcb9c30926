# The Windows program's tests, run under Wine on this machine: the unit tests
# of each folder that do not start the Linux program or reach the test hosts,
# one program per folder, each run whole in one Wine process. They share one
# Wine prefix, made once for the tree. The cases that need test peers
# (tests/peers, Linux programs) make a second program per folder, run with
# the peer broker (support/peer_broker.py) that starts them on the Linux
# side, in a prefix of its own that trusts a CA made for the run.
include(GoogleTest)

set(wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(wine_run ${CMAKE_CURRENT_SOURCE_DIR}/support/in-wine.sh ${wine_prefix})

add_test(NAME wine_prefix_up COMMAND ${wine_run} --up)
set_tests_properties(wine_prefix_up PROPERTIES FIXTURES_SETUP vorn_wine TIMEOUT 300)

add_library(vorn_test_support_win INTERFACE)
target_link_libraries(vorn_test_support_win INTERFACE vorn_core GTest::gtest_main)
# The peers through the broker, the fake cloud, and agent_process.h's file
# helpers (the rest of it starts the Linux program).
add_library(vorn_peer_support_win STATIC
  support/fake_cloud.cpp support/test_files.cpp support/windows/peer_process.cpp)
target_link_libraries(vorn_peer_support_win PUBLIC vorn_core GTest::gtest)

# The broker itself, a Linux program: what it refuses to start, how long its
# peers live, and the Windows paths it turns into Linux ones.
add_test(NAME peer_broker
  COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_SOURCE_DIR}/support/peer_broker_test.py)
set_tests_properties(peer_broker PROPERTIES TIMEOUT 120)

# vorn_windows_tests(<folder> LIBS <libraries> SOURCES <test files>
#                    [PEER_SOURCES <test files>] [SKIP <gtest patterns>])
# makes <folder>_tests of SOURCES and, with PEER_SOURCES, <folder>_peer_tests
# of those, run by `in-wine.sh PREFIX --peers`; SKIP leaves the patterns out
# of both.
function(vorn_windows_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;PEER_SOURCES;SKIP" ${ARGN})
  set(filter "")
  if(ARG_SKIP)
    list(JOIN ARG_SKIP ":" skipped)
    set(filter "--gtest_filter=-${skipped}")
  endif()
  foreach(kind "" peer)
    if(kind STREQUAL "")
      set(target ${folder}_tests)
      set(sources ${ARG_SOURCES})
      set(run ${wine_run})
      set(support vorn_test_support_win)
    else()
      set(target ${folder}_peer_tests)
      set(sources ${ARG_PEER_SOURCES})
      set(run ${wine_run} --peers)
      set(support vorn_peer_support_win vorn_test_support_win)
    endif()
    if(NOT sources)
      continue()
    endif()
    list(TRANSFORM sources PREPEND ${folder}/)
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} ${support})
    add_test(NAME windows_${target} COMMAND ${run} $<TARGET_FILE:${target}> ${filter})
    set_tests_properties(windows_${target} PROPERTIES FIXTURES_REQUIRED vorn_wine TIMEOUT 600)
  endforeach()
endfunction()

vorn_windows_tests(core LIBS vorn_core SOURCES
  child_process_test.cpp crypto_test.cpp files_test.cpp json_test.cpp platform_test.cpp regex_test.cpp
  request_secrets_test.cpp request_test.cpp text_test.cpp
  PEER_SOURCES socket_wait_test.cpp tls_client_test.cpp web_client_test.cpp)
# The web client's requests in child processes of the Windows program.
add_dependencies(core_peer_tests vorn-agent)
# The program the child-process cases start, with the C runtime's own wide
# arguments.
add_executable(child_helper core/child_helper.cpp)
target_link_libraries(child_helper PRIVATE vorn_settings)
target_link_options(child_helper PRIVATE -municode)
add_dependencies(core_tests child_helper)
# The runner itself against a real loss of its server: the helper sleeps
# while the test ends the server under it.
add_test(NAME wine_runner
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/in_wine_test.sh ${wine_prefix} $<TARGET_FILE:child_helper>)
set_tests_properties(wine_runner PROPERTIES FIXTURES_REQUIRED vorn_wine TIMEOUT 240)
vorn_windows_tests(exec LIBS vorn_exec SOURCES
  agent_data_test.cpp host_identity_test.cpp output_limit_test.cpp scrub_test.cpp ssh_target_test.cpp)
vorn_windows_tests(cloud LIBS vorn_cloud SOURCES api_base_test.cpp cloud_json_test.cpp)
vorn_windows_tests(wirenboard LIBS vorn_wirenboard SOURCES controller_test.cpp)
# The hub's scripts run on the hub, under its bash and python3: the cases
# that run them here are the Linux stage's.
vorn_windows_tests(spruthub LIBS vorn_spruthub SOURCES
  archive_preview_test.cpp audit_test.cpp live_diagnostics_test.cpp payload_readers_test.cpp
  remote_python_test.cpp structure_test.cpp
  PEER_SOURCES jsonrpc_client_test.cpp
  SKIP AuditScript.* AuditScriptRun.* PreviewProgram.* PreviewScripts.* StructureProgram.*
       StructureScript.* WithPythonProgram.*)
vorn_windows_tests(proposal LIBS vorn_proposal SOURCES proposal_test.cpp topic_roles_test.cpp)

# The Linux tests that start the agent run the same cases against this
# program when given this tree (VORN_WINDOWS_BUILD); the starter hands the
# program the environment each case asks for.
add_executable(windows_starter support/windows/starter.cpp)
target_link_libraries(windows_starter PRIVATE vorn_settings)
target_link_options(windows_starter PRIVATE -municode)
set_target_properties(windows_starter PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The programs' icon and version resources and the installer's icons, read
# from the files (icoutils, msitools) once windows-package has built them.
add_test(NAME windows_resources
  COMMAND /usr/bin/python3 -B ${CMAKE_CURRENT_SOURCE_DIR}/package/windows_resources_test.py
    ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${VORN_PRODUCT_VERSION})
set_tests_properties(windows_resources PROPERTIES TIMEOUT 120)
# What an installation of the package left in a Wine prefix, read the way
# Windows reads it (tests/package/windows_package_test.cpp).
add_executable(windows_probe support/windows/probe.cpp)
target_link_libraries(windows_probe PRIVATE vorn_settings ole32 uuid shell32 msi)
target_link_options(windows_probe PRIVATE -municode)
set_target_properties(windows_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
