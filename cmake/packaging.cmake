# The Debian package (`make package`, or `cpack -G DEB` in a build folder):
#   /usr/lib/vorn-agent/vorn-agent     the program, beside its logo (the agent
#   /usr/lib/vorn-agent/vorn-logo.png  looks in its own folder, which it reads
#                                      from /proc/self/exe)
#   /usr/bin/vorn-agent                a relative link to the program
#   /usr/lib/systemd/user/vorn-agent.service and its user preset, enabled for
#                                      every user by postinst
#   /usr/share/doc/vorn-agent/         copyright and changelog
#   /usr/share/man/man1/vorn-agent.1.gz
#   /usr/share/lintian/overrides/vorn-agent  the checks that do not apply
# The package lands in <build>/package/. A package never trusts the
# development origins: `make package` builds it in a tree of its own without
# them (cmake/build_package.cmake), and cpack refuses a tree that has them.

set(VORN_PACKAGE_MAINTAINER "VORN Agent maintainers <agent@vorn.cloud>" CACHE STRING
    "Maintainer field of the Debian package")

set(package_dir ${CMAKE_SOURCE_DIR}/packaging/linux)
set(package_stage ${CMAKE_BINARY_DIR}/package-files)
file(MAKE_DIRECTORY ${package_stage})

install(TARGETS vorn-agent RUNTIME DESTINATION lib/vorn-agent)
install(FILES ${CMAKE_SOURCE_DIR}/assets/vorn-logo.png DESTINATION lib/vorn-agent)
# CMake installs a link as a link.
file(CREATE_LINK ../lib/vorn-agent/vorn-agent ${package_stage}/vorn-agent SYMBOLIC)
install(FILES ${package_stage}/vorn-agent DESTINATION bin)
install(FILES ${package_dir}/vorn-agent.service DESTINATION lib/systemd/user)
install(FILES ${package_dir}/vorn-agent.preset DESTINATION lib/systemd/user-preset
        RENAME 80-vorn-agent.preset)

# Debian wants the changelog and the manual page compressed with no time
# stamp in them (gzip -n). The version has no Debian revision, so the package
# is a native one and its changelog is changelog.gz.
set(package_changelog ${package_stage}/changelog.gz)
set(package_manual ${package_stage}/vorn-agent.1.gz)
string(TIMESTAMP package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${package_stage}/changelog
     "vorn-agent (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- ${VORN_PACKAGE_MAINTAINER}  ${package_date}\n")
add_custom_command(OUTPUT ${package_changelog} ${package_manual}
  COMMAND gzip -9nc ${package_stage}/changelog > ${package_changelog}
  COMMAND gzip -9nc ${package_dir}/vorn-agent.1 > ${package_manual}
  DEPENDS ${package_stage}/changelog ${package_dir}/vorn-agent.1
  VERBATIM)
add_custom_target(vorn_package_docs ALL DEPENDS ${package_changelog} ${package_manual})
install(FILES ${package_dir}/copyright ${package_changelog} DESTINATION share/doc/vorn-agent)
install(FILES ${package_manual} DESTINATION share/man/man1)
install(FILES ${package_dir}/lintian-overrides DESTINATION share/lintian/overrides RENAME vorn-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${VORN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local service for VORN smart-home installers")
set(CPACK_PACKAGE_DESCRIPTION
    "The VORN Agent runs on an installer's computer inside a site's network and\n"
    "answers the VORN cloud page on 127.0.0.1:48731: it checks, audits, backs up\n"
    "and installs the VORN Gateway on Wiren Board controllers over SSH and\n"
    "inspects Sprut.hub hubs. It starts at each user's login (a systemd user unit).")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${VORN_CLOUD_WEB_HOST}")
# What the program links (libssh, PCRE2, utf8proc, OpenSSL, the C and C++
# runtimes) comes from dpkg-shlibdeps; libcurl is loaded with dlopen at the
# first web request, so it is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.16.2)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${package_dir}/postinst ${package_dir}/prerm ${package_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(VORN_DEV_ORIGINS)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/refuse_dev_package.cmake)
endif()
include(CPack)
