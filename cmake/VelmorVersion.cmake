# Version of the library in one place: project() in the top-level
# CMakeLists.txt. The public header repeats it as macros for C callers; the
# configure step stops when the two disagree. Windows DLLs carry it in a
# version resource (velmor_add_version_resource).

set(VELMOR_PUBLIC_HEADER ${CMAKE_SOURCE_DIR}/include/velmor_dynload.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMOR_PUBLIC_HEADER})
file(READ ${VELMOR_PUBLIC_HEADER} _velmor_header)
foreach(part MAJOR MINOR PATCH)
    if(NOT _velmor_header MATCHES "#define VELMOR_DYNLOAD_VERSION_${part} ([0-9]+)")
        message(FATAL_ERROR "velmor_dynload.h does not define VELMOR_DYNLOAD_VERSION_${part}")
    endif()
    if(NOT CMAKE_MATCH_1 EQUAL PROJECT_VERSION_${part})
        message(FATAL_ERROR "velmor_dynload.h says VELMOR_DYNLOAD_VERSION_${part} ${CMAKE_MATCH_1}, "
                            "the project version is ${PROJECT_VERSION}")
    endif()
endforeach()
if(NOT _velmor_header MATCHES "#define VELMOR_DYNLOAD_VERSION_STRING \"([^\"]*)\""
   OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "velmor_dynload.h: VELMOR_DYNLOAD_VERSION_STRING is not \"${PROJECT_VERSION}\"")
endif()
unset(_velmor_header)

if(WIN32)
    enable_language(RC)
endif()

# velmor_add_version_resource(<target> DESCRIPTION <text>)
# Gives a Windows DLL a version resource: file and product version (the
# project version), product name, description and original file name.
# No effect on other platforms.
function(velmor_add_version_resource target)
    if(NOT WIN32)
        return()
    endif()
    cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
    set(VELMOR_RC_DESCRIPTION "${ARG_DESCRIPTION}")
    set(VELMOR_RC_INTERNAL_NAME ${target})
    get_target_property(prefix ${target} PREFIX)
    if(NOT prefix)
        set(prefix "")
    endif()
    get_target_property(output_name ${target} OUTPUT_NAME)
    if(NOT output_name)
        set(output_name ${target})
    endif()
    set(VELMOR_RC_FILE_NAME "${prefix}${output_name}.dll")
    set(rc ${CMAKE_BINARY_DIR}/generated/${target}_version.rc)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()
