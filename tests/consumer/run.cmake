# The consumer project's test, run by ctest: configures and builds tests/consumer in
# CONSUMER_BUILD_DIR, makes a folder of fixture bundles named for the outcome each must have, and
# runs consumer_scan over it with the release tree's scanner.
#   -D SOURCE_DIR=<project> -D CONSUMER_BUILD_DIR=<dir> -D SCANNER=<Brimvax_Scanner> -D FIXTURE_DIR=<dir>
#   -D ARCH=<the processor, as in the bundles: x86_64>
# Built with no build type, so without optimisation: the test is about what a host developer writes
# to build and use the module, and JUCE compiles in about half the time that way.
set(consumer "${CONSUMER_BUILD_DIR}/consumer_scan_artefacts/consumer_scan")
find_program(ccache ccache)
set(launchers)
if(ccache)
    set(launchers "-DCMAKE_CXX_COMPILER_LAUNCHER=${ccache}" "-DCMAKE_C_COMPILER_LAUNCHER=${ccache}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/consumer" -B "${CONSUMER_BUILD_DIR}" -G Ninja
                            -DCMAKE_BUILD_TYPE= -DJUCE_DIR=${SOURCE_DIR}/deps/juce
                            -DBRIMVAX_MODULE_DIR=${SOURCE_DIR}/modules/brimvax_plugin_scanning
                            -DBRIMVAX_MANAGER_MODULE_DIR=${SOURCE_DIR}/modules/brimvax_plugin_manager
                            ${launchers}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring the consumer project failed")
endif()

# Two jobs: the machines that run this have two cores. ccache takes the paths below the project
# relative to it, so that another checkout of the project finds what this one compiled.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${SOURCE_DIR}"
                        "${CMAKE_COMMAND}" --build "${CONSUMER_BUILD_DIR}" -j 2 RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "building the consumer project failed")
endif()

# Good*: load and report; Bad*: fault in the scanner (every kind of crash, and a hang at the time
# limit); Empty*: a bundle with nothing in it, which the scanner finds nothing in.
set(folder "${CONSUMER_BUILD_DIR}/plugins/library")
file(REMOVE_RECURSE "${CONSUMER_BUILD_DIR}/plugins")
file(GLOB crashers RELATIVE "${FIXTURE_DIR}" "${FIXTURE_DIR}/Crash*.vst3")
list(TRANSFORM crashers REPLACE "\\.vst3$" "")
# CrashOnce crashes only when told where to keep its mark, which this test does not.
list(REMOVE_ITEM crashers CrashOnce)
set(bad ${crashers} DivideByZero Trap ReadBeyondMappedFile Abort ThrowInInitialize RecurseInInitialize Hang)
set(arch "${ARCH}-linux")

function(add_bundle fixture name)
    file(MAKE_DIRECTORY "${folder}/${name}.vst3/Contents/${arch}")
    file(COPY_FILE "${FIXTURE_DIR}/${fixture}.vst3/Contents/${arch}/${fixture}.so"
                   "${folder}/${name}.vst3/Contents/${arch}/${name}.so")
endfunction()

foreach(fixture TapeEcho Buses)
    add_bundle(${fixture} Good${fixture})
endforeach()
foreach(fixture IN LISTS bad)
    add_bundle(${fixture} Bad${fixture})
endforeach()
file(MAKE_DIRECTORY "${folder}/Empty.vst3/Contents")

# A time limit that the hang reaches soon and a good plug-in on a loaded machine never does.
execute_process(COMMAND "${consumer}" "${SCANNER}" "${folder}" 15 RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "consumer_scan: status ${status}")
endif()
