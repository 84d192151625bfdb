# The Debian package: `cpack -G DEB` in the build tree makes
# orvane_<version>_amd64.deb with the binary, the systemd unit, its
# settings file, the man page and the Debian documentation files.
#
# Files that only make sense in the package (they go to /etc and /lib,
# outside any install prefix) belong to the component `debian`, which a
# plain `cmake --install` leaves out; the package takes every component.
#
# It also writes packaging/image.env into the build tree for
# container/build-image.sh, which builds the container image.

set(ORVANE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ORVANE_MAINTAINER "The Orvane developers <maintainers@orvane.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(ORVANE_SOURCE_URL "https://orvane.example/orvane"
  CACHE STRING "Where the source code lives (the container image's org.opencontainers.image.source)")

# What packaging/container/build-image.sh reads from a build tree: the
# version, the source address and where the binary is.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/image.env CONTENT
"ORVANE_VERSION=${PROJECT_VERSION}
ORVANE_SOURCE_URL=${ORVANE_SOURCE_URL}
ORVANE_BINARY=$<TARGET_FILE:orvane>
")

find_program(ORVANE_GZIP gzip REQUIRED)

# Man page and changelog compressed as Debian wants them: best
# compression, no name or time stamp, so the bytes are reproducible.
set(ORVANE_MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/packaging/orvane.8.gz)
set(ORVANE_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${ORVANE_MAN_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND ${ORVANE_GZIP} -9nc ${ORVANE_PACKAGING_DIR}/orvane.8 > ${ORVANE_MAN_GZ}
  DEPENDS ${ORVANE_PACKAGING_DIR}/orvane.8
  COMMENT "Compressing the man page"
  VERBATIM)
add_custom_command(
  OUTPUT ${ORVANE_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging
  COMMAND ${ORVANE_GZIP} -9nc ${ORVANE_PACKAGING_DIR}/changelog > ${ORVANE_CHANGELOG_GZ}
  DEPENDS ${ORVANE_PACKAGING_DIR}/changelog
  COMMENT "Compressing the package changelog"
  VERBATIM)
add_custom_target(orvane_packaging_docs ALL DEPENDS ${ORVANE_MAN_GZ} ${ORVANE_CHANGELOG_GZ})
# Built with the service, so that a tree where only `orvane` was built
# (scripts/run.sh builds just that) has everything cpack installs.
add_dependencies(orvane orvane_packaging_docs)

# The changelog's newest entry names the version the package carries.
file(STRINGS ${ORVANE_PACKAGING_DIR}/changelog ORVANE_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT ORVANE_CHANGELOG_TOP MATCHES "^orvane \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog does not start with an entry for ${PROJECT_VERSION}")
endif()

install(FILES ${ORVANE_MAN_GZ} DESTINATION share/man/man8)
install(FILES ${ORVANE_PACKAGING_DIR}/copyright ${ORVANE_CHANGELOG_GZ}
  DESTINATION share/doc/orvane COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${ORVANE_PACKAGING_DIR}/orvane.service
  DESTINATION /usr/lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${ORVANE_PACKAGING_DIR}/orvane.default
  DESTINATION /etc/default RENAME orvane COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "The Orvane developers")
set(CPACK_PACKAGE_CONTACT "${ORVANE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# All components in one package, the `debian` one included.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME orvane)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service reporting file system usage")
# The extended description; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"orvane answers GET /storage with a JSON report of how full the file
systems holding a configured set of paths are: total, used and available
bytes and GiB and the percentage used, where used counts everything an
unprivileged user cannot fill, the root reserve included. GET /health
answers OK.

The package runs it as a sandboxed systemd service with a dynamic user;
/etc/default/orvane sets the port and the paths.
")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${ORVANE_PACKAGING_DIR}/conffiles
  ${ORVANE_PACKAGING_DIR}/postinst
  ${ORVANE_PACKAGING_DIR}/prerm
  ${ORVANE_PACKAGING_DIR}/postrm)
# 0755 for the maintainer scripts and 0644 for conffiles, whatever the
# checkout's modes are.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
