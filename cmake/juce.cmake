# Finds JUCE and builds the modules that our programs use, the framework's and our own
# brimvax_plugin_scanning, into one static library, brimvax_juce.
#
# BRIMVAX_JUCE_DIR: a JUCE 9 checkout (as on macOS). When it is empty, the Debian module sources
# that tools/bootstrap unpacks into deps/juce are used. Debian's JUCEConfig.cmake hard-codes /usr
# paths, so the CMake helpers and the modules are loaded from the unpacked folder directly.
set(BRIMVAX_JUCE_DIR "" CACHE PATH "A JUCE 9 checkout; empty for the one in deps/juce")

set(brimvax_juce_modules
    juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
    juce_audio_basics juce_audio_processors_headless juce_audio_processors)

if(BRIMVAX_JUCE_DIR)
    add_subdirectory("${BRIMVAX_JUCE_DIR}" juce EXCLUDE_FROM_ALL)
else()
    set(juce_deps "${CMAKE_CURRENT_SOURCE_DIR}/deps/juce")
    file(GLOB juce_cmake_dirs "${juce_deps}/usr/lib/*/cmake/JUCE-9.*")
    if(NOT juce_cmake_dirs)
        message(FATAL_ERROR "JUCE not found in ${juce_deps}: run tools/bootstrap, or set BRIMVAX_JUCE_DIR")
    endif()
    list(GET juce_cmake_dirs 0 juce_cmake_dir)
    set(JUCE_MODULES_DIR "${juce_deps}/usr/share/juce/modules" CACHE INTERNAL "The path to JUCE modules")
    include("${juce_cmake_dir}/JUCEModuleSupport.cmake")
    include("${juce_cmake_dir}/JUCEUtils.cmake")
    foreach(module IN LISTS brimvax_juce_modules)
        juce_add_module("${JUCE_MODULES_DIR}/${module}" ALIAS_NAMESPACE juce)
    endforeach()
endif()

# The VST3 interface headers that ship inside JUCE; the fixture plug-ins build against them.
set(VST3_SDK_DIR "${JUCE_MODULES_DIR}/juce_audio_processors_headless/format_types/VST3_SDK"
    CACHE INTERNAL "The VST3 SDK inside JUCE")

# Our own module, the host-side library, is compiled into the same library as the framework's,
# as a host would compile it beside them.
set(brimvax_module_dir "${CMAKE_CURRENT_SOURCE_DIR}/modules/brimvax_plugin_scanning")
juce_add_module("${brimvax_module_dir}" ALIAS_NAMESPACE brimvax)
set_source_files_properties("${brimvax_module_dir}/brimvax_plugin_scanning.cpp" PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra")
# The Turtle reader that JUCE carries for LV2 (serd and sord) calls its callbacks through pointers
# of another function type, as C code does: clang's function check would report every LV2 read in
# a host that makes JUCE's LV2 format (the custom scanner's tests do).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*undefined")
    set_source_files_properties("${JUCE_MODULES_DIR}/juce_audio_processors_headless/juce_audio_processors_headless_lv2_libs.cpp"
        PROPERTIES COMPILE_OPTIONS "-fno-sanitize=function")
endif()

# The fuzz targets (host/, in the clang tree of tools/sanitize) need libFuzzer's coverage
# instrumentation in the code they run: the scanning module, juce_core (strings, XML) and the plug-in
# descriptions of juce_audio_processors_headless. The rest of JUCE, which no fuzz target reaches, is
# compiled without it, which spares that tree the instrumentation's compile time and its host tests
# its cost at run time.
option(BRIMVAX_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(BRIMVAX_FUZZ)
    file(GLOB fuzzed_juce_sources "${JUCE_MODULES_DIR}/juce_core/juce_core*.c*")
    set_property(SOURCE ${fuzzed_juce_sources}
                        "${JUCE_MODULES_DIR}/juce_audio_processors_headless/juce_audio_processors_headless.cpp"
                        "${brimvax_module_dir}/brimvax_plugin_scanning.cpp"
                 APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
endif()

add_library(brimvax_juce STATIC)
list(TRANSFORM brimvax_juce_modules PREPEND "juce::" OUTPUT_VARIABLE brimvax_juce_targets)
list(APPEND brimvax_juce_targets brimvax::brimvax_plugin_scanning)
target_link_libraries(brimvax_juce
    PRIVATE ${brimvax_juce_targets}
    PUBLIC juce::juce_recommended_config_flags)
# LV2 and LADSPA are compiled in for brimvax-format-scanner. Brimvax_Scanner registers its formats
# one by one and never names these, so they change nothing of it, and one library serves both:
# a second build of the framework for one program would cost a whole compile of it.
# JUCE's LADSPA format includes ladspa.h, from Debian's ladspa-sdk; tools/bootstrap unpacks that
# package into the test corpus rather than installing it, since it also puts example plug-ins
# into /usr/lib/ladspa.
set(brimvax_ladspa $<PLATFORM_ID:Linux>)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    find_path(LADSPA_INCLUDE_DIR ladspa.h PATHS "${CMAKE_CURRENT_SOURCE_DIR}/deps/corpus/usr/include")
    if(NOT LADSPA_INCLUDE_DIR)
        message(FATAL_ERROR "ladspa.h not found: run tools/bootstrap, or install ladspa-sdk")
    endif()
    target_include_directories(brimvax_juce SYSTEM PRIVATE "${LADSPA_INCLUDE_DIR}")
endif()
target_compile_definitions(brimvax_juce
    PRIVATE
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_AU=$<BOOL:${APPLE}>
        JUCE_PLUGINHOST_LV2=1
        JUCE_PLUGINHOST_LADSPA=${brimvax_ladspa}
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_STANDALONE_APPLICATION=1
    # Users see the same configuration and module headers that the library was compiled with.
    INTERFACE
        $<TARGET_PROPERTY:brimvax_juce,COMPILE_DEFINITIONS>)
target_include_directories(brimvax_juce INTERFACE $<TARGET_PROPERTY:brimvax_juce,INCLUDE_DIRECTORIES>)

# Each function and object in a section of its own, so that programs drop what they do not use.
target_compile_options(brimvax_juce PRIVATE -ffunction-sections -fdata-sections)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # Debian's JUCE leaves out its bundled image and compression libraries: link the system's.
    # They are linked statically, with the font libraries that the graphics module needs: a scanner
    # process starts for every plug-in a host scans, and loading a dozen shared libraries would cost
    # it several times what the rest of its start-up costs. The order is the static link order.
    set(static_system_libs fontconfig expat freetype png16 brotlidec brotlicommon jpeg webp z)
    foreach(lib IN LISTS static_system_libs)
        find_library(static_${lib} NAMES lib${lib}.a REQUIRED)
        target_link_libraries(brimvax_juce PUBLIC "${static_${lib}}")
    endforeach()
    target_link_libraries(brimvax_juce PUBLIC m)

    # The framework's own link lines would add the shared libraries again.
    foreach(pkgconfig_target pkgconfig_juce_graphics_LINUX_DEPS pkgconfig_JUCE_DEBIAN_graphics_DEPS)
        set_property(TARGET ${pkgconfig_target} PROPERTY INTERFACE_LINK_LIBRARIES "")
    endforeach()
    get_target_property(juce_core_links juce_core INTERFACE_LINK_LIBRARIES)
    list(REMOVE_ITEM juce_core_links z)
    set_property(TARGET juce_core PROPERTY INTERFACE_LINK_LIBRARIES "${juce_core_links}")
endif()

# The plug-in manager module, over the scanning one: a library of its own, so that programs that
# only scan never link its windows.
set(brimvax_manager_module_dir "${CMAKE_CURRENT_SOURCE_DIR}/modules/brimvax_plugin_manager")
add_library(brimvax_manager STATIC "${brimvax_manager_module_dir}/brimvax_plugin_manager.cpp")
target_include_directories(brimvax_manager PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/modules")
target_compile_options(brimvax_manager PRIVATE -Wall -Wextra -ffunction-sections -fdata-sections)
target_link_libraries(brimvax_manager PUBLIC brimvax_juce)
