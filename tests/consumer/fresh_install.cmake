# A tree of its own, configured afresh with this tree's compilers, in which
# only the installed targets are built: `cmake --install` must then copy
# everything it lists (./dev demo builds no more than that).
# Arguments: SOURCE_DIR, WORK_DIR, GENERATOR, MAKE_PROGRAM, BUILD_TYPE, TOOLCHAIN, TARGETS (';' as '|').

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " cmd "${ARGN}")
        message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
# No recorded source directory: the runtime then stays in this tree, away
# from the one the presets share in runtime/build/bin.
set(configure -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
              -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_BENCHMARKS=OFF
              -DVELMOR_RECORD_SOURCE_DIR=OFF)
if(MAKE_PROGRAM)
    list(APPEND configure -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
run(${CMAKE_COMMAND} ${configure})
string(REPLACE "|" ";" targets "${TARGETS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 2 --target ${targets})
run(${CMAKE_COMMAND} --install ${WORK_DIR}/build --prefix ${WORK_DIR}/prefix)
foreach(f bin/velmor_dynload.dll lib/libvelmor_dynload.dll.a lib/velmor_dynload.lib lib/velmor_dynload.def
          lib/cmake/velmor_dynload/velmor_dynloadConfig.cmake share/doc/velmor_dynload/README.md)
    if(NOT EXISTS ${WORK_DIR}/prefix/${f})
        message(FATAL_ERROR "not installed: ${f}")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
