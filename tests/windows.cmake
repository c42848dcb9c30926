# The Windows program's tests, run under Wine on this machine: the unit tests
# of each folder that do not start the Linux program or reach the test hosts,
# one program per folder, each run whole in one Wine process. They share one
# Wine prefix, made once for the tree.
include(GoogleTest)

set(wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(wine_run ${CMAKE_CURRENT_SOURCE_DIR}/support/in-wine.sh ${wine_prefix})

add_test(NAME wine_prefix_up COMMAND ${wine_run} --up)
set_tests_properties(wine_prefix_up PROPERTIES FIXTURES_SETUP vorn_wine TIMEOUT 300)

add_library(vorn_test_support_win INTERFACE)
target_link_libraries(vorn_test_support_win INTERFACE vorn_core GTest::gtest_main)

# vorn_windows_tests(<folder> LIBS <libraries> SOURCES <test files>
#                    [SKIP <gtest patterns>])
function(vorn_windows_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;SKIP" ${ARGN})
  set(target ${folder}_tests)
  list(TRANSFORM ARG_SOURCES PREPEND ${folder}/)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} vorn_test_support_win)
  target_compile_definitions(${target} PRIVATE VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(filter "")
  if(ARG_SKIP)
    list(JOIN ARG_SKIP ":" skipped)
    set(filter "--gtest_filter=-${skipped}")
  endif()
  add_test(NAME windows_${target} COMMAND ${wine_run} $<TARGET_FILE:${target}> ${filter})
  set_tests_properties(windows_${target} PROPERTIES FIXTURES_REQUIRED vorn_wine TIMEOUT 600)
endfunction()

vorn_windows_tests(core LIBS vorn_core SOURCES
  child_process_test.cpp crypto_test.cpp files_test.cpp json_test.cpp regex_test.cpp request_secrets_test.cpp request_test.cpp text_test.cpp)
# The program the child-process cases start, with the C runtime's own wide
# arguments.
add_executable(child_helper core/child_helper.cpp)
target_link_libraries(child_helper PRIVATE vorn_settings)
target_link_options(child_helper PRIVATE -municode)
target_compile_definitions(core_tests PRIVATE VORN_CHILD_HELPER="$<TARGET_FILE:child_helper>")
add_dependencies(core_tests child_helper)
vorn_windows_tests(exec LIBS vorn_exec SOURCES
  output_limit_test.cpp scrub_test.cpp ssh_target_test.cpp)
vorn_windows_tests(cloud LIBS vorn_cloud SOURCES api_base_test.cpp cloud_json_test.cpp)
vorn_windows_tests(wirenboard LIBS vorn_wirenboard SOURCES controller_test.cpp)
# The hub's scripts run on the hub, under its bash and python3: the cases
# that run them here are the Linux stage's.
vorn_windows_tests(spruthub LIBS vorn_spruthub SOURCES
  archive_preview_test.cpp audit_test.cpp live_diagnostics_test.cpp payload_readers_test.cpp
  remote_python_test.cpp structure_test.cpp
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
