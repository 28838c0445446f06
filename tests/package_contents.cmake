# Checks that building the packaging target makes every file that the install rules take from the
# build tree, without building anything: a file the rules install that only some other target
# makes would be missing from a package built on a fresh machine.
#   -D BUILD_DIR=<a configured Ninja tree> -D TARGET=<the target that tools/package builds>
#   -D NINJA=<ninja>
cmake_minimum_required(VERSION 3.22)

# The build tree's path as a regular expression.
string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" tree "${BUILD_DIR}")

# The install scripts of the tree, from the top one through the subdirectories it includes.
set(scripts "${BUILD_DIR}/cmake_install.cmake")
set(installed)
while(scripts)
    list(POP_FRONT scripts script)
    file(READ "${script}" text)
    string(REGEX MATCHALL "include\\(\"[^\"]*/cmake_install.cmake\"\\)" includes "${text}")
    foreach(include IN LISTS includes)
        string(REGEX REPLACE "^include\\(\"(.*)\"\\)$" "\\1" included "${include}")
        list(APPEND scripts "${included}")
    endforeach()
    # file(INSTALL ... FILES "a" "b"): the quoted paths inside the build tree.
    string(REGEX MATCHALL "file\\(INSTALL [^)]*\\)" rules "${text}")
    foreach(rule IN LISTS rules)
        string(REGEX MATCHALL "\"${tree}/[^\"]*\"" paths "${rule}")
        list(TRANSFORM paths REPLACE "^\"${tree}/(.*)\"$" "\\1")
        list(APPEND installed ${paths})
    endforeach()
endwhile()
list(REMOVE_DUPLICATES installed)
if(NOT installed)
    message(FATAL_ERROR "no installed file of the build tree found in ${BUILD_DIR}/cmake_install.cmake")
endif()

# What building TARGET makes: the files reachable from it through the build graph, a level at a
# time, with one query of ninja per level.
function(query_ninja paths result)
    execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -t query ${paths} OUTPUT_VARIABLE text RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "ninja cannot query ${paths}")
    endif()
    set(${result} "${text}" PARENT_SCOPE)
endfunction()

set(made)
set(level "${TARGET}")
while(level)
    query_ninja("${level}" text)
    string(REPLACE "\n" ";" lines "${text}")
    set(next)
    set(in_inputs FALSE)
    foreach(line IN LISTS lines)
        if(line MATCHES "^  input: ")
            set(in_inputs TRUE)
        elseif(line MATCHES "^  outputs:" OR NOT line MATCHES "^ ")
            set(in_inputs FALSE)
        elseif(in_inputs AND line MATCHES "^    (\\|\\|? )?(.+)$")
            set(input "${CMAKE_MATCH_2}")
            if(NOT input IN_LIST made)
                list(APPEND made "${input}")
                list(APPEND next "${input}")
            endif()
        endif()
    endforeach()
    # Only what a build step makes has inputs of its own.
    set(level)
    foreach(input IN LISTS next)
        if(NOT IS_ABSOLUTE "${input}")
            list(APPEND level "${input}")
        endif()
    endforeach()
endwhile()

set(missing)
foreach(file IN LISTS installed)
    if(file IN_LIST made)
        continue()
    endif()
    # Not made by TARGET: fine only for a file that no build step makes (one written when configuring).
    # Ninja does not know a file that no step makes.
    execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -t query "${file}" OUTPUT_VARIABLE text ERROR_QUIET)
    if(text MATCHES "\n  input: ")
        list(APPEND missing "${file}")
    endif()
endforeach()

list(LENGTH installed count)
if(missing)
    list(JOIN missing "\n  " missing)
    message(FATAL_ERROR "building ${TARGET} does not make these installed files:\n  ${missing}")
endif()
message(STATUS "${TARGET} makes all ${count} installed files of the build tree")
