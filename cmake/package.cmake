# The Debian package, brimvax-scanner_VERSION_amd64.deb, made by tools/package with CPack's DEB
# generator from the install rules (cmake/install.cmake), under /usr. Debian's policy asks for the
# licence in /usr/share/doc/PACKAGE/copyright (with the whole text: Debian has no common copy of the
# AGPL-3) and for a changelog.Debian.gz there; both are generated here into the build tree.
set(brimvax_deb_version "${PROJECT_VERSION}-1")
set(brimvax_maintainer "Brimvax developers <developers@brimvax.invalid>")
set(brimvax_debian_dir "${CMAKE_BINARY_DIR}/debian")

# The copyright file's licence paragraph: each line indented by one space, blank lines as " .".
file(READ "${CMAKE_SOURCE_DIR}/LICENSE" brimvax_licence_text)
string(REGEX REPLACE "\n+$" "" brimvax_licence_text "${brimvax_licence_text}")
string(REPLACE "\n" "\n " brimvax_licence_text " ${brimvax_licence_text}")
string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" brimvax_licence_text "${brimvax_licence_text}")
string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" brimvax_licence_text "${brimvax_licence_text}")
configure_file(cmake/debian/copyright.in "${brimvax_debian_dir}/copyright" @ONLY)
configure_file(cmake/debian/changelog.in "${brimvax_debian_dir}/changelog.Debian" @ONLY)

add_custom_command(OUTPUT "${brimvax_debian_dir}/changelog.Debian.gz"
    COMMAND gzip -9 -n -f -k "${brimvax_debian_dir}/changelog.Debian"
    DEPENDS "${brimvax_debian_dir}/changelog.Debian" VERBATIM)
add_custom_target(brimvax_debian_changelog ALL DEPENDS "${brimvax_debian_dir}/changelog.Debian.gz")

# Only the package installs these: a plain `cmake --install` gets LICENSE instead.
install(FILES "${brimvax_debian_dir}/copyright" DESTINATION share/doc/brimvax-scanner COMPONENT debian EXCLUDE_FROM_ALL)
brimvax_install_built_files(brimvax_debian_changelog "${brimvax_debian_dir}/changelog.Debian.gz"
    share/doc/brimvax-scanner COMPONENT debian EXCLUDE_FROM_ALL)
# What lintian reports on purpose, with the reasons.
install(FILES cmake/debian/lintian-overrides RENAME brimvax-scanner
    DESTINATION share/lintian/overrides COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brimvax-scanner)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${brimvax_maintainer}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "out-of-process scanner for VST3 plug-in libraries")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "brimvax-scan finds the VST3 plug-ins installed on the system, or in the
folders it is given, and scans each one in a Brimvax_Scanner child process of
its own under time and memory limits, several at once, so that plug-ins that
crash, hang or lie harm only their own scan. What it learns is kept in an
incremental cache, and printed as text or JSON.

The package also holds the source of the brimvax_plugin_scanning JUCE module,
for hosts that scan plug-ins the same way.")
# The binaries' library dependencies, as dpkg-shlibdeps finds them (from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# One package of the install rules' default component and the Debian files, without LICENSE.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)

include(CPack)
