# Read by cpack in a build tree configured with VORN_DEV_ORIGINS (the default):
# its program lets any page on port 8000 of the computer use the agent.
message(FATAL_ERROR "This build tree trusts the development origins (VORN_DEV_ORIGINS=ON); "
                    "build the package with `make package` (cmake/build_package.cmake).")
