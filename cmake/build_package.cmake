# Builds the Debian package in a build tree of its own, configured as every
# package is: without the development origins (VORN_DEV_ORIGINS), tests or
# benchmarks. `make package` and the package test (tests/CMakeLists.txt) run
#   cmake -DSOURCE=<checkout> -DTREE=<folder> [-DJOBS=<n>] [-DSETTINGS=<file>]
#         -P cmake/build_package.cmake
# SETTINGS is an initial-cache script (cmake -C) with further settings, such as
# the cloud's host names of the build tree that tests the package. The
# package lands in <TREE>/package/.

if(NOT SOURCE OR NOT TREE)
  message(FATAL_ERROR "usage: cmake -DSOURCE=<checkout> -DTREE=<folder> -P build_package.cmake")
endif()
file(MAKE_DIRECTORY ${TREE})
if(NOT JOBS)
  cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(initial_cache)
if(SETTINGS)
  set(initial_cache -C ${SETTINGS})
endif()

function(run_step)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${TREE} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}")
  endif()
endfunction()

run_step(${CMAKE_COMMAND} -S ${SOURCE} -B ${TREE} ${initial_cache}
         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_DEV_ORIGINS=OFF
         -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF)
run_step(${CMAKE_COMMAND} --build ${TREE} -j ${JOBS})
run_step(${CMAKE_CPACK_COMMAND} -G DEB --config ${TREE}/CPackConfig.cmake)
