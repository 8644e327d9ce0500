# Decoder libraries of the runtime, one imported target each:
#   velmor_dep::png, velmor_dep::jpeg, velmor_dep::freetype,
#   velmor_dep::harfbuzz, velmor_dep::vorbisfile (with ogg), velmor_dep::zlib
# Linux: Debian's development packages, through pkg-config.
# Windows: static libraries cross-compiled from Debian's source packages by
# `./dev setup` into VELMOR_DEPS_PREFIX (see cmake/deps-mingw.sh).
if(WIN32)
    get_filename_component(velmor_deps_default ${CMAKE_CURRENT_LIST_DIR}/../../build/deps/mingw64 ABSOLUTE)
    set(VELMOR_DEPS_PREFIX ${velmor_deps_default}
        CACHE PATH "Static decoder libraries cross-built by ./dev setup (cmake/deps-mingw.sh)")
    get_filename_component(VELMOR_DEPS_PREFIX_ABS ${VELMOR_DEPS_PREFIX} ABSOLUTE)
    if(NOT EXISTS ${VELMOR_DEPS_PREFIX_ABS}/.stamp)
        message(FATAL_ERROR "no cross-built decoder libraries in ${VELMOR_DEPS_PREFIX_ABS}: run ./dev setup")
    endif()
    # zlib is Debian's libz-mingw-w64-dev; the static archive by its path, as
    # the import library beside it would make the DLL need zlib1.dll.
    set(VELMOR_DEPS_ZLIB /usr/x86_64-w64-mingw32/lib/libz.a
        CACHE FILEPATH "Static zlib of the MinGW-w64 tree (libz-mingw-w64-dev)")
    if(NOT EXISTS ${VELMOR_DEPS_ZLIB})
        message(FATAL_ERROR "${VELMOR_DEPS_ZLIB} missing: run ./dev setup")
    endif()
    set(velmor_deps_inc ${VELMOR_DEPS_PREFIX_ABS}/include)
    set(velmor_deps_lib ${VELMOR_DEPS_PREFIX_ABS}/lib)
    # velmor_dep_static(<name> <archive> <include dirs> [DEPS <targets...>])
    function(velmor_dep_static name archive includes)
        cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
        add_library(velmor_dep::${name} STATIC IMPORTED GLOBAL)
        set_target_properties(velmor_dep::${name} PROPERTIES
            IMPORTED_LOCATION ${archive}
            INTERFACE_INCLUDE_DIRECTORIES "${includes}"
            INTERFACE_LINK_LIBRARIES "${ARG_DEPS}")
    endfunction()
    # Each target names what it needs, so the link order comes out as
    # harfbuzz, freetype, png, zlib.
    velmor_dep_static(zlib ${VELMOR_DEPS_ZLIB} "")
    velmor_dep_static(png ${velmor_deps_lib}/libpng16.a ${velmor_deps_inc} DEPS velmor_dep::zlib)
    velmor_dep_static(jpeg ${velmor_deps_lib}/libjpeg.a ${velmor_deps_inc})
    velmor_dep_static(freetype ${velmor_deps_lib}/libfreetype.a ${velmor_deps_inc}/freetype2 DEPS velmor_dep::png velmor_dep::zlib)
    velmor_dep_static(harfbuzz ${velmor_deps_lib}/libharfbuzz.a ${velmor_deps_inc}/harfbuzz DEPS velmor_dep::freetype)
    add_library(velmor_dep_ogg STATIC IMPORTED GLOBAL)
    set_target_properties(velmor_dep_ogg PROPERTIES IMPORTED_LOCATION ${velmor_deps_lib}/libogg.a)
    add_library(velmor_dep_vorbis STATIC IMPORTED GLOBAL)
    set_target_properties(velmor_dep_vorbis PROPERTIES
        IMPORTED_LOCATION ${velmor_deps_lib}/libvorbis.a INTERFACE_LINK_LIBRARIES velmor_dep_ogg)
    velmor_dep_static(vorbisfile ${velmor_deps_lib}/libvorbisfile.a ${velmor_deps_inc} DEPS velmor_dep_vorbis)
    # The encoder only for tests and benchmarks, which make their Ogg files.
    velmor_dep_static(vorbisenc ${velmor_deps_lib}/libvorbisenc.a ${velmor_deps_inc} DEPS velmor_dep_vorbis)
    # Their licences go wherever the DLL is installed.
    include(GNUInstallDirs)
    install(DIRECTORY ${VELMOR_DEPS_PREFIX_ABS}/licenses/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/third-party)
else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(VELMOR_PC_PNG REQUIRED IMPORTED_TARGET GLOBAL libpng)
    pkg_check_modules(VELMOR_PC_JPEG REQUIRED IMPORTED_TARGET GLOBAL libjpeg)
    pkg_check_modules(VELMOR_PC_FREETYPE REQUIRED IMPORTED_TARGET GLOBAL freetype2)
    pkg_check_modules(VELMOR_PC_HARFBUZZ REQUIRED IMPORTED_TARGET GLOBAL harfbuzz)
    # ogg too: the runtime frames pages with it before vorbisfile opens a file.
    pkg_check_modules(VELMOR_PC_VORBISFILE REQUIRED IMPORTED_TARGET GLOBAL vorbisfile ogg)
    pkg_check_modules(VELMOR_PC_ZLIB REQUIRED IMPORTED_TARGET GLOBAL zlib)
    foreach(dep png jpeg freetype harfbuzz vorbisfile zlib)
        string(TOUPPER ${dep} DEP)
        add_library(velmor_dep::${dep} ALIAS PkgConfig::VELMOR_PC_${DEP})
    endforeach()
endif()
