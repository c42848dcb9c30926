# vorn_static_library(<target> <header> <library> [DEFINES ...] [LINKS ...]):
# an imported target for a static library found under the cross build's
# search root, with the compile definitions its header needs for static use
# and the libraries it needs after it.
function(vorn_static_library target header library)
  cmake_parse_arguments(ARG "" "" "DEFINES;LINKS" ${ARGN})
  find_path(${target}_include ${header} REQUIRED)
  find_library(${target}_library ${library} REQUIRED)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} INTERFACE ${${target}_include})
  target_link_libraries(${target} INTERFACE ${${target}_library} ${ARG_LINKS})
  target_compile_definitions(${target} INTERFACE ${ARG_DEFINES})
endfunction()

# nlohmann-json is headers only: the deps folder holds a copy of Debian's.
function(vorn_json_headers)
  find_path(vorn_json_include nlohmann/json.hpp REQUIRED)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${vorn_json_include})
endfunction()
