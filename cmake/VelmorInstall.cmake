# What `cmake --install` puts into a prefix:
#   bin/  velmor_dynload.dll, velmor_graphics.dll                 (Windows)
#   bin/  velmor-evidence (the evidence file tool; .exe on Windows)
#   lib/  libvelmor_dynload.so.<version> with its SONAME and
#         development links, libvelmor_graphics.so                (Linux)
#   lib/  libvelmor_dynload.dll.a (MinGW), velmor_dynload.lib
#         (MSVC-style), both made by llvm-dlltool; velmor_dynload.def (Windows)
#   include/  velmor_dynload.h, velmor_graphics.h, velmor_ids.h
#   lib/cmake/velmor_dynload/  find_package(velmor_dynload CONFIG) -> velmor::dynload
#   lib/pkgconfig/velmor_dynload.pc                               (Linux)
#   share/velmor_dynload/exports.tsv  every export's signature and family
#   share/doc/velmor_dynload/  README.md, and docs/ beside it (the README's links),
#                              runtime/README.md (with the runtime)
# The graphics runtime is installed when this tree builds it (target
# velmor_graphics); include this file after add_subdirectory(runtime).
# `cmake --install --strip` strips the library and the runtime alike.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELMOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/velmor_dynload)
if(WIN32)
    set(VELMOR_INSTALL_RUNTIME_DIR ${CMAKE_INSTALL_BINDIR})
else()
    set(VELMOR_INSTALL_RUNTIME_DIR ${CMAKE_INSTALL_LIBDIR})
endif()

# Libraries with the modes of executables, as the loader maps them (Debian's
# CMake would give shared libraries 0644).
set(VELMOR_LIBRARY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ---- The library, headers, CMake package --------------------------------
set_target_properties(velmor_dynload PROPERTIES EXPORT_NAME dynload)
install(TARGETS velmor_dynload EXPORT velmor_dynload_targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} PERMISSIONS ${VELMOR_LIBRARY_PERMISSIONS}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} PERMISSIONS ${VELMOR_LIBRARY_PERMISSIONS}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/velmor_dynload.h ${CMAKE_SOURCE_DIR}/include/velmor_graphics.h
              ${CMAKE_SOURCE_DIR}/include/velmor_ids.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/share/velmor_dynload/exports.tsv DESTINATION ${CMAKE_INSTALL_DATADIR}/velmor_dynload)
install(EXPORT velmor_dynload_targets NAMESPACE velmor::
        FILE velmor_dynloadTargets.cmake DESTINATION ${VELMOR_INSTALL_CMAKEDIR})

if(TARGET velmor_graphics)
    set(VELMOR_GRAPHICS_RUNTIME_FILE ${VELMOR_INSTALL_RUNTIME_DIR}/${VELMOR_LIBRARY_PREFIX}velmor_graphics${CMAKE_SHARED_LIBRARY_SUFFIX})
    # As a target, so --strip strips it and it gets a library's modes; nothing
    # links against the runtime, so its MinGW import library stays out.
    install(TARGETS velmor_graphics
            RUNTIME DESTINATION ${VELMOR_INSTALL_RUNTIME_DIR} PERMISSIONS ${VELMOR_LIBRARY_PERMISSIONS}
            LIBRARY DESTINATION ${VELMOR_INSTALL_RUNTIME_DIR} PERMISSIONS ${VELMOR_LIBRARY_PERMISSIONS}
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT velmor_graphics_implib EXCLUDE_FROM_ALL)
    install(FILES ${CMAKE_SOURCE_DIR}/runtime/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/runtime)
else()
    set(VELMOR_GRAPHICS_RUNTIME_FILE "")
endif()

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/velmor_dynloadConfig.cmake.in
    ${CMAKE_BINARY_DIR}/package/velmor_dynloadConfig.cmake
    INSTALL_DESTINATION ${VELMOR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/velmor_dynloadConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/velmor_dynloadConfig.cmake
              ${CMAKE_BINARY_DIR}/package/velmor_dynloadConfigVersion.cmake
        DESTINATION ${VELMOR_INSTALL_CMAKEDIR})

# ---- The evidence file tool (self-contained: the library is linked in) ---
install(TARGETS velmor-evidence RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# ---- Windows: module-definition file and import libraries ---------------
# Both import libraries (MinGW's .dll.a, replacing the one the linker wrote,
# and the MSVC-style .lib) come from llvm-dlltool, in the short import format
# MSVC's own tools write. Each name's hint is its 0-based index in the DLL's
# export name table, which is sorted by name: the loader tries that slot
# before it searches. The linker's --out-implib and GNU dlltool write the
# 1-based ordinal there instead, one slot off. llvm-dlltool takes the hint
# from a name's @ value, so it reads a module-definition file of its own.
if(WIN32)
    # The export list is the public header's.
    include(${CMAKE_CURRENT_LIST_DIR}/ExportNames.cmake)
    velmor_declared_exports(${VELMOR_PUBLIC_HEADER} declared)
    set(def "LIBRARY velmor_dynload.dll\nEXPORTS\n")
    foreach(name ${declared})
        string(APPEND def "    ${name}\n")
    endforeach()
    set(VELMOR_DEF_FILE ${CMAKE_BINARY_DIR}/lib/velmor_dynload.def)
    file(CONFIGURE OUTPUT ${VELMOR_DEF_FILE} CONTENT "${def}" @ONLY)

    set(sorted ${declared})
    list(SORT sorted)
    set(def "LIBRARY velmor_dynload.dll\nEXPORTS\n")
    set(index 0)
    foreach(name ${sorted})
        string(APPEND def "    ${name} @${index}\n")
        math(EXPR index "${index} + 1")
    endforeach()
    set(VELMOR_HINTS_DEF_FILE ${CMAKE_BINARY_DIR}/lib/velmor_dynload.hints.def)
    file(CONFIGURE OUTPUT ${VELMOR_HINTS_DEF_FILE} CONTENT "${def}" @ONLY)

    find_program(VELMOR_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
    set(dlltool ${VELMOR_LLVM_DLLTOOL} -m i386:x86-64 -d ${VELMOR_HINTS_DEF_FILE} -D velmor_dynload.dll)
    set_property(TARGET velmor_dynload APPEND PROPERTY LINK_DEPENDS ${VELMOR_HINTS_DEF_FILE})
    # Both are steps of the DLL's own link: whatever builds the DLL (./dev
    # demo builds only what it runs) leaves everything the install copies.
    set(VELMOR_MSVC_IMPLIB ${CMAKE_BINARY_DIR}/lib/velmor_dynload.lib)
    add_custom_command(TARGET velmor_dynload POST_BUILD
        COMMAND ${dlltool} -l $<TARGET_LINKER_FILE:velmor_dynload>
        COMMAND ${dlltool} -l ${VELMOR_MSVC_IMPLIB}
        COMMENT "Import libraries for MinGW and MSVC: libvelmor_dynload.dll.a, velmor_dynload.lib")
    install(FILES ${VELMOR_DEF_FILE} ${VELMOR_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# ---- Linux: pkg-config (relocatable: paths relative to the .pc file) ----
if(NOT WIN32)
    set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
    file(RELATIVE_PATH VELMOR_PC_TO_PREFIX /root/${pcdir} /root)
    string(REGEX REPLACE "/$" "" VELMOR_PC_TO_PREFIX "${VELMOR_PC_TO_PREFIX}")
    if(VELMOR_GRAPHICS_RUNTIME_FILE STREQUAL "")
        set(VELMOR_PC_GRAPHICS_RUNTIME "")
    else()
        set(VELMOR_PC_GRAPHICS_RUNTIME "\${prefix}/${VELMOR_GRAPHICS_RUNTIME_FILE}")
    endif()
    configure_file(${CMAKE_SOURCE_DIR}/cmake/velmor_dynload.pc.in
                   ${CMAKE_BINARY_DIR}/package/velmor_dynload.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/package/velmor_dynload.pc DESTINATION ${pcdir})
endif()

# ---- Documentation -------------------------------------------------------
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR})
