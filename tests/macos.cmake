# The macOS program's unit-test programs, cross-built with it: the unit tests
# of each folder that the Windows build runs under Wine, one program per
# folder. Nothing here runs a macOS program; package/macos_files_test.py
# reads these as files, and the cases themselves run on Linux against the
# portable forms (VORN_PORTABLE_POSIX).
add_library(vorn_test_support_mac STATIC support/test_files.cpp)
target_link_libraries(vorn_test_support_mac PUBLIC vorn_core vorn_build_paths GTest::gtest_main)

function(vorn_macos_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${folder}/)
  add_executable(${folder}_tests ${ARG_SOURCES})
  target_link_libraries(${folder}_tests PRIVATE ${ARG_LIBS} vorn_test_support_mac)
endfunction()

vorn_macos_tests(core LIBS vorn_core SOURCES
  child_process_test.cpp crypto_test.cpp files_test.cpp json_test.cpp platform_test.cpp regex_test.cpp
  request_secrets_test.cpp request_test.cpp text_test.cpp)
add_executable(child_helper core/child_helper.cpp)
target_link_libraries(child_helper PRIVATE vorn_settings)
vorn_macos_tests(exec LIBS vorn_exec SOURCES
  agent_data_test.cpp host_identity_test.cpp output_limit_test.cpp scrub_test.cpp ssh_target_test.cpp)
vorn_macos_tests(cloud LIBS vorn_cloud SOURCES api_base_test.cpp cloud_json_test.cpp)
vorn_macos_tests(wirenboard LIBS vorn_wirenboard SOURCES controller_test.cpp)
vorn_macos_tests(spruthub LIBS vorn_spruthub SOURCES
  archive_preview_test.cpp audit_test.cpp live_diagnostics_test.cpp payload_readers_test.cpp
  remote_python_test.cpp structure_test.cpp)
vorn_macos_tests(proposal LIBS vorn_proposal SOURCES proposal_test.cpp topic_roles_test.cpp)
