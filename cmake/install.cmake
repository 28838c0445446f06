# What `cmake --install` puts under its prefix: the command line in bin/, the scanner (and, from
# diagnose/, the diagnosis helper) where the command line looks for them (../lib/brimvax/ from
# bin/), the man page, the module's source for host developers, and the documents. lib/ is written out rather than taken from GNUInstallDirs, whose
# multiarch lib/<triplet> on Debian would break that relative path.
# Installing (and CPack, which installs) builds nothing: tools/package builds just what is installed,
# not the tests and fixtures.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS brimvax-scan RUNTIME DESTINATION bin)
install(TARGETS Brimvax_Scanner RUNTIME DESTINATION lib/brimvax)

# Man pages are installed compressed, as Debian's policy asks.
set(brimvax_man_page "${CMAKE_SOURCE_DIR}/host/brimvax-scan.1")
if(EXISTS "${brimvax_man_page}")
    set(compressed_man_page "${CMAKE_BINARY_DIR}/brimvax-scan.1.gz")
    add_custom_command(OUTPUT "${compressed_man_page}"
        COMMAND gzip -9 -n -c "${brimvax_man_page}" > "${compressed_man_page}"
        DEPENDS "${brimvax_man_page}" VERBATIM)
    add_custom_target(brimvax_man_page ALL DEPENDS "${compressed_man_page}")
    install(FILES "${compressed_man_page}" DESTINATION share/man/man1)
endif()

install(DIRECTORY "${CMAKE_SOURCE_DIR}/modules/brimvax_plugin_scanning" DESTINATION share/brimvax/modules)

set(brimvax_doc_dir share/doc/brimvax-scanner)
install(FILES "${CMAKE_SOURCE_DIR}/README.md" DESTINATION ${brimvax_doc_dir})
# The Debian package carries the licence inside its copyright file instead (cmake/package.cmake).
install(FILES "${CMAKE_SOURCE_DIR}/LICENSE" DESTINATION ${brimvax_doc_dir} COMPONENT licence)
