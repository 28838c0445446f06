# The Debian packages, made by tools/package with CPack's DEB generator from the install rules
# (cmake/install.cmake), under /usr: brimvax-scanner_VERSION_amd64.deb (the command line, the
# scanners, the modules' source) and brimvax-plugins_VERSION_amd64.deb (the plug-in manager app,
# which depends on the first). Debian's policy asks for the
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

# The app's package carries the same copyright file and changelog, as every package must.
install(FILES "${brimvax_debian_dir}/copyright" DESTINATION share/doc/brimvax-plugins COMPONENT plugins_debian EXCLUDE_FROM_ALL)
brimvax_install_built_files(brimvax_debian_changelog "${brimvax_debian_dir}/changelog.Debian.gz"
    share/doc/brimvax-plugins COMPONENT plugins_debian EXCLUDE_FROM_ALL)
install(FILES cmake/debian/lintian-overrides-plugins RENAME brimvax-plugins
    DESTINATION share/lintian/overrides COMPONENT plugins_debian EXCLUDE_FROM_ALL)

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
set(CPACK_DEBIAN_SCANNER_PACKAGE_NAME brimvax-scanner)
set(CPACK_COMPONENT_SCANNER_DESCRIPTION "out-of-process scanner for VST3 plug-in libraries
brimvax-scan finds the VST3 plug-ins installed on the system, or in the
folders it is given, and scans each one in a Brimvax_Scanner child process of
its own under time and memory limits, several at once, so that plug-ins that
crash, hang or lie harm only their own scan. What it learns is kept in an
incremental cache, and printed as text or JSON.

Beside Brimvax_Scanner it installs brimvax-format-scanner, the same kind of
child program for LV2 bundles and LADSPA libraries, and brimvax-plugin-check,
which checks in a process of its own that a plug-in processes audio and keeps
its state.

The package also holds the source of the brimvax_plugin_scanning JUCE module,
and of the brimvax_plugin_manager module, for hosts that scan plug-ins the same
way and show them in the same manager.")
set(CPACK_DEBIAN_PLUGINS_PACKAGE_NAME brimvax-plugins)
# JUCE opens the X libraries at run time, so dpkg-shlibdeps cannot see them: they are named here.
set(CPACK_DEBIAN_PLUGINS_PACKAGE_DEPENDS
    "brimvax-scanner (= ${brimvax_deb_version}), libx11-6, libxext6, libxcursor1, libxinerama1, libxrender1, libxrandr2, libxi6")
set(CPACK_COMPONENT_PLUGINS_DESCRIPTION "plug-in manager for VST3 plug-in libraries
brimvax-plugins is a desktop app that lists the VST3 plug-ins brimvax-scan
has found, with search, sorting and a switch per plug-in to enable or disable
it, shows why each failed plug-in failed, and scans for new, changed, failed or
selected plug-ins in the background, with a Skip button per running scan.")
# The binaries' library dependencies, as dpkg-shlibdeps finds them (from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# A package per group: the install rules' default component and its Debian files; the app and
# its. LICENSE is in neither.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL Unspecified debian plugins plugins_debian)

include(CPack)
cpack_add_component_group(scanner)
cpack_add_component_group(plugins)
cpack_add_component(Unspecified GROUP scanner)
cpack_add_component(debian GROUP scanner)
cpack_add_component(plugins GROUP plugins)
cpack_add_component(plugins_debian GROUP plugins)
