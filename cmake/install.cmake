# What `cmake --install` puts under its prefix: the command line in bin/, the scanner (and, from
# diagnose/, the diagnosis helper) where the command line looks for them (../lib/brimvax/ from
# bin/), the man page, the module's source for host developers, and the documents. lib/ is written out rather than taken from GNUInstallDirs, whose
# multiarch lib/<triplet> on Debian would break that relative path.
# Installing (and CPack, which installs) builds nothing: tools/package builds the target
# brimvax_installed, which depends on everything the install rules take from the build, and not
# the tests and fixtures. So every rule that installs something built goes through one of the two
# functions below, which name the built target to it; the test PackageContents checks that none
# was left out.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(brimvax_installed)

# brimvax_install_programs(DESTINATION TARGET...): programs, built by their own targets.
function(brimvax_install_programs destination)
    install(TARGETS ${ARGN} RUNTIME DESTINATION ${destination})
    add_dependencies(brimvax_installed ${ARGN})
endfunction()

# brimvax_install_built_files(TARGET FILE DESTINATION [install(FILES) option...]): a file that
# TARGET makes.
function(brimvax_install_built_files target file destination)
    install(FILES "${file}" DESTINATION ${destination} ${ARGN})
    add_dependencies(brimvax_installed ${target})
endfunction()

brimvax_install_programs(bin brimvax-scan)
brimvax_install_programs(lib/brimvax Brimvax_Scanner)

# Man pages are installed compressed, as Debian's policy asks.
set(brimvax_man_page "${CMAKE_SOURCE_DIR}/host/brimvax-scan.1")
if(EXISTS "${brimvax_man_page}")
    set(compressed_man_page "${CMAKE_BINARY_DIR}/brimvax-scan.1.gz")
    add_custom_command(OUTPUT "${compressed_man_page}"
        COMMAND gzip -9 -n -c "${brimvax_man_page}" > "${compressed_man_page}"
        DEPENDS "${brimvax_man_page}" VERBATIM)
    add_custom_target(brimvax_man_page ALL DEPENDS "${compressed_man_page}")
    brimvax_install_built_files(brimvax_man_page "${compressed_man_page}" share/man/man1)
endif()

install(DIRECTORY "${CMAKE_SOURCE_DIR}/modules/brimvax_plugin_scanning" DESTINATION share/brimvax/modules)

set(brimvax_doc_dir share/doc/brimvax-scanner)
install(FILES "${CMAKE_SOURCE_DIR}/README.md" DESTINATION ${brimvax_doc_dir})
# The Debian package carries the licence inside its copyright file instead (cmake/package.cmake).
install(FILES "${CMAKE_SOURCE_DIR}/LICENSE" DESTINATION ${brimvax_doc_dir} COMPONENT licence)
