# Install the build tree BUILD_DIR into WORK_DIR/prefix, check what landed
# there, build PROJECT_DIR against it and run its programs.
# Arguments: see tests/consumer/CMakeLists.txt.

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ExportNames.cmake)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " cmd "${ARGN}")
        message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_file path)
    if(NOT EXISTS ${prefix}/${path})
        message(FATAL_ERROR "not installed: ${path}")
    endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# ---- What the prefix holds ------------------------------------------------
foreach(f include/velmor_dynload.h include/velmor_graphics.h
          lib/cmake/velmor_dynload/velmor_dynloadConfig.cmake
          lib/cmake/velmor_dynload/velmor_dynloadConfigVersion.cmake
          share/doc/velmor_dynload/README.md share/doc/velmor_dynload/docs/README.md
          share/doc/velmor_dynload/docs/reference/storage.md)
    expect_file(${f})
endforeach()

if(WINDOWS)
    foreach(f bin/velmor_dynload.dll lib/libvelmor_dynload.dll.a lib/velmor_dynload.lib lib/velmor_dynload.def)
        expect_file(${f})
    endforeach()

    # The installed DLL, its module-definition file and the MSVC import
    # library made from it name the same exports: the header's.
    velmor_declared_exports(${HEADER} declared)
    list(SORT declared)

    file(STRINGS ${prefix}/lib/velmor_dynload.def def_lines)
    set(def_names "")
    set(in_exports FALSE)
    foreach(line ${def_lines})
        if(line MATCHES "^EXPORTS")
            set(in_exports TRUE)
        elseif(in_exports AND line MATCHES "^[ \t]+([A-Za-z_0-9]+)[ \t]*$")
            list(APPEND def_names ${CMAKE_MATCH_1})
        endif()
    endforeach()

    run(${TOOL_PREFIX}objdump -p ${prefix}/bin/velmor_dynload.dll)
    velmor_dll_export_names("${run_output}" dll_names)

    run(${TOOL_PREFIX}nm ${prefix}/lib/velmor_dynload.lib)
    string(REGEX MATCHALL "__imp_[A-Za-z_0-9]+" lib_names "${run_output}")
    list(TRANSFORM lib_names REPLACE "^__imp_" "")
    list(REMOVE_DUPLICATES lib_names)

    foreach(kind def dll lib)
        set(names ${${kind}_names})
        list(SORT names)
        if(NOT names STREQUAL declared)
            set(extra ${names})
            list(REMOVE_ITEM extra ${declared})
            set(lacking ${declared})
            if(names)
                list(REMOVE_ITEM lacking ${names})
            endif()
            message(FATAL_ERROR "installed ${kind} exports differ from the header:\n"
                                "  not in the header: ${extra}\n  missing: ${lacking}")
        endif()
    endforeach()
    list(LENGTH declared n)
    message(STATUS "velmor_dynload.dll, .def and .lib: the header's ${n} exports")
    set(dlls velmor_dynload)
    if(WITH_RUNTIME)
        list(APPEND dlls velmor_graphics)
    endif()
    foreach(dll ${dlls})
        expect_file(bin/${dll}.dll)
        run(${TOOL_PREFIX}windres -i ${prefix}/bin/${dll}.dll -O rc)
        string(REPLACE "." ", " numeric "${VERSION}")
        foreach(want "FILEVERSION ${numeric}, 0" "\"FileVersion\", \"${VERSION}\""
                     "\"ProductName\", \"Velmor\"" "\"OriginalFilename\", \"${dll}.dll\"")
            string(FIND "${run_output}" "${want}" at)
            if(at EQUAL -1)
                message(FATAL_ERROR "${dll}.dll: version resource lacks ${want}:\n${run_output}")
            endif()
        endforeach()
    endforeach()
else()
    string(REGEX MATCH "^[0-9]+" major "${VERSION}")
    foreach(f lib/libvelmor_dynload.so lib/libvelmor_dynload.so.${major} lib/libvelmor_dynload.so.${VERSION}
              lib/pkgconfig/velmor_dynload.pc)
        expect_file(${f})
    endforeach()
    run(readelf -d ${prefix}/lib/libvelmor_dynload.so.${VERSION})
    if(NOT run_output MATCHES "Library soname: \\[libvelmor_dynload\\.so\\.${major}\\]")
        message(FATAL_ERROR "SONAME is not libvelmor_dynload.so.${major}:\n${run_output}")
    endif()
    if(WITH_RUNTIME)
        expect_file(lib/libvelmor_graphics.so)
    endif()
endif()

# ---- A host project built against the prefix ----------------------------
# The README's embedding example is built with it, as printed there.
file(READ ${prefix}/share/doc/velmor_dynload/README.md readme)
if(NOT readme MATCHES "## Embedding, in C\n+```c\n([^`]*)```")
    message(FATAL_ERROR "README.md has no C example under \"Embedding, in C\"")
endif()
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/readme_example.c "${CMAKE_MATCH_1}")

set(configure -S ${PROJECT_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
              -DCMAKE_PREFIX_PATH=${prefix} -DREADME_EXAMPLE=${WORK_DIR}/readme_example.c)
if(MAKE_PROGRAM)
    list(APPEND configure -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(TOOLCHAIN)
    # A cross build finds packages only under its find roots: add the prefix.
    file(WRITE ${WORK_DIR}/toolchain.cmake
         "include(${TOOLCHAIN})\nlist(APPEND CMAKE_FIND_ROOT_PATH ${prefix})\n")
    list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/toolchain.cmake)
else()
    list(APPEND configure -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
run(${CMAKE_COMMAND} ${configure})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

# The C programs dump the runtime's canvas into their working directory.
# Windows finds the runtime beside the executable (the project copies it
# there); the installed Linux runtime lies in lib/, so it is named.
set(canvas ${WORK_DIR}/build/consumer_canvas.bmp)
function(expect_canvas program)
    if(NOT WITH_RUNTIME OR NOT program MATCHES "^consumer_c(_|$)")
        return()
    endif()
    if(NOT EXISTS ${canvas})
        message(FATAL_ERROR "${program}: the graphics runtime wrote no canvas")
    endif()
    file(READ ${canvas} magic LIMIT 2)
    if(NOT magic STREQUAL "BM")
        message(FATAL_ERROR "${program}: the canvas is not a BMP file")
    endif()
    file(REMOVE ${canvas})
endfunction()
if(WITH_RUNTIME AND NOT WINDOWS)
    set(ENV{VELMOR_RUNTIME_LIBRARY_PATH} ${prefix}/lib/libvelmor_graphics.so)
endif()

string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
set(programs "consumer_c=consumer_c ok\n" "consumer_cxx=${major} consumer_cxx ok\n" "readme_example=score: 10")
if(WINDOWS)
    list(APPEND programs "consumer_c_deflib=consumer_c ok\n")
endif()
foreach(entry ${programs})
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${entry}")
    set(program ${CMAKE_MATCH_1})
    set(want "${CMAKE_MATCH_2}")
    if(WINDOWS)
        set(exe ${WORK_DIR}/build/${program}.exe)
    else()
        set(exe ${WORK_DIR}/build/${program})
    endif()
    file(REMOVE ${canvas})
    run(${CMAKE_COMMAND} -E chdir ${WORK_DIR}/build ${emulator} ${exe})
    if(NOT run_output STREQUAL want)
        message(FATAL_ERROR "${program} printed \"${run_output}\", expected \"${want}\"")
    endif()
    expect_canvas(${program})
    message(STATUS "${program}: ${run_output}")
endforeach()

# ---- Linux: the same C program built with pkg-config's flags ------------
if(NOT WINDOWS)
    set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
    run(${PKG_CONFIG} --cflags --libs velmor_dynload)
    separate_arguments(flags UNIX_COMMAND "${run_output}")
    if(WITH_RUNTIME)
        list(APPEND flags -DCONSUMER_WITH_RUNTIME)
    endif()
    run(${C_COMPILER} ${PROJECT_DIR}/main.c ${flags} -o ${WORK_DIR}/consumer_pkgconfig)
    file(REMOVE ${canvas})
    run(${CMAKE_COMMAND} -E chdir ${WORK_DIR}/build
        ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${WORK_DIR}/consumer_pkgconfig)
    if(NOT run_output STREQUAL "consumer_c ok\n")
        message(FATAL_ERROR "consumer_pkgconfig printed \"${run_output}\"")
    endif()
    expect_canvas(consumer_c_pkgconfig)
    message(STATUS "consumer_pkgconfig: ${run_output}")
endif()
