# What `cmake --install` puts under its prefix: the command line and the plug-in manager app in bin/, the scanners
# (Brimvax_Scanner, brimvax-format-scanner for LV2 and LADSPA, and brimvax-plugin-check) and, from diagnose/, the
# diagnosis helper where the command line looks for them (../lib/brimvax/ from
# bin/), the man pages, the modules' source for host developers, the app's desktop entry and icon, and the documents. lib/ is written out rather than taken from GNUInstallDirs, whose
# multiarch lib/<triplet> on Debian would break that relative path.
# Installing (and CPack, which installs) builds nothing: tools/package builds the target
# brimvax_installed, which depends on everything the install rules take from the build, and not
# the tests and fixtures. So every rule that installs something built goes through one of the two
# functions below, which name the built target to it; the test PackageContents checks that none
# was left out.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(brimvax_installed)

# brimvax_install_programs(DESTINATION TARGET... [COMPONENT NAME]): programs, built by their own targets.
function(brimvax_install_programs destination)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
    if(arg_COMPONENT)
        install(TARGETS ${arg_UNPARSED_ARGUMENTS} RUNTIME DESTINATION ${destination} COMPONENT ${arg_COMPONENT})
    else()
        install(TARGETS ${arg_UNPARSED_ARGUMENTS} RUNTIME DESTINATION ${destination})
    endif()
    add_dependencies(brimvax_installed ${arg_UNPARSED_ARGUMENTS})
endfunction()

# brimvax_install_built_files(TARGET FILE DESTINATION [install(FILES) option...]): a file that
# TARGET makes.
function(brimvax_install_built_files target file destination)
    install(FILES "${file}" DESTINATION ${destination} ${ARGN})
    add_dependencies(brimvax_installed ${target})
endfunction()

brimvax_install_programs(bin brimvax-scan)
brimvax_install_programs(lib/brimvax Brimvax_Scanner brimvax-format-scanner brimvax-plugin-check)

# Man pages are installed compressed, as Debian's policy asks.
# brimvax_install_man_page(SOURCE [install(FILES) option...])
function(brimvax_install_man_page source)
    get_filename_component(name "${source}" NAME)
    string(REPLACE "." "_" target "brimvax_man_${name}")
    set(compressed "${CMAKE_BINARY_DIR}/${name}.gz")
    add_custom_command(OUTPUT "${compressed}"
        COMMAND gzip -9 -n -c "${source}" > "${compressed}"
        DEPENDS "${source}" VERBATIM)
    add_custom_target(${target} ALL DEPENDS "${compressed}")
    brimvax_install_built_files(${target} "${compressed}" share/man/man1 ${ARGN})
endfunction()
brimvax_install_man_page("${CMAKE_SOURCE_DIR}/host/brimvax-scan.1")

# The plug-in manager app: a package of its own (brimvax-plugins), so that a machine without a
# display installs the command line without the app's X libraries.
brimvax_install_programs(bin brimvax-plugins COMPONENT plugins)
brimvax_install_man_page("${CMAKE_SOURCE_DIR}/plugins/brimvax-plugins.1" COMPONENT plugins)
install(FILES "${CMAKE_SOURCE_DIR}/plugins/brimvax-plugins.desktop" DESTINATION share/applications COMPONENT plugins)
install(FILES "${CMAKE_SOURCE_DIR}/plugins/brimvax-plugins.svg" DESTINATION share/icons/hicolor/scalable/apps COMPONENT plugins)

install(DIRECTORY "${CMAKE_SOURCE_DIR}/modules/brimvax_plugin_scanning" "${CMAKE_SOURCE_DIR}/modules/brimvax_plugin_manager"
    DESTINATION share/brimvax/modules)

set(brimvax_doc_dir share/doc/brimvax-scanner)
install(FILES "${CMAKE_SOURCE_DIR}/README.md" DESTINATION ${brimvax_doc_dir})
install(DIRECTORY "${CMAKE_SOURCE_DIR}/docs" DESTINATION ${brimvax_doc_dir})
# The Debian package carries the licence inside its copyright file instead (cmake/package.cmake).
install(FILES "${CMAKE_SOURCE_DIR}/LICENSE" DESTINATION ${brimvax_doc_dir} COMPONENT licence)
