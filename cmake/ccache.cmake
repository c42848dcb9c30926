# Every compiler of the build (gcc, clang, MinGW-w64) runs through ccache when
# it is installed; -DVORN_CCACHE=OFF, or a launcher of one's own in
# CMAKE_<LANG>_COMPILER_LAUNCHER, turns that off. The cache is the user's own
# (ccache's default folder, or CCACHE_DIR), so that every checkout on the
# machine shares it: `make test` in a fresh clone, at whatever path, takes
# from it the objects of the builds before it.
#
# The launcher, <build>/ccache-launcher, sets for these compilations only:
#   base_dir = the checkout: paths under it are hashed, and handed to the
#              compiler, relative to the compiler's working folder, which is
#              the same in every clone;
#   hash_dir = false: nor is the working folder itself hashed into the -g
#              objects. An object taken from the cache then names the build
#              folder of the clone that made it as its debug information's
#              compilation folder, the one thing in it that differs;
#   depend_mode = true: on a miss ccache takes the files a compilation read
#              from the compiler's own dependency file (the Makefile and Ninja
#              generators pass -MD) instead of running the preprocessor first,
#              which made a build with an empty cache about a tenth slower.
# The cache keeps ccache's own size limit (5 GB unless configured): the
# objects of the five trees of `make test` take about 0.3 GB.
# No sloppiness is set: ccache checks every input as it does by default. The
# paths that the tests need (tests/support/build_paths.h) are kept out of
# compile definitions and headers, which would make every file using them a
# miss in another clone.
option(VORN_CCACHE "Compile through ccache when it is installed" ON)
if(VORN_CCACHE AND NOT CMAKE_C_COMPILER_LAUNCHER AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(VORN_CCACHE_PROGRAM ccache)
  if(VORN_CCACHE_PROGRAM)
    set(ccache_launcher ${CMAKE_BINARY_DIR}/ccache-launcher)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/ccache-launcher.sh.in ${ccache_launcher} @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE)
    set(CMAKE_C_COMPILER_LAUNCHER ${ccache_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${ccache_launcher})
  endif()
endif()
