# Decoder libraries of the runtime, one imported target each:
#   velmor_dep::png, velmor_dep::jpeg, velmor_dep::freetype,
#   velmor_dep::harfbuzz, velmor_dep::vorbisfile (with ogg), velmor_dep::zlib
# Linux: Debian's development packages, through pkg-config.
# Windows: static libraries cross-compiled from Debian's source packages by
# `./dev setup` into VELMOR_DEPS_PREFIX (see cmake/deps-mingw.sh).
if(WIN32)
    # Wired by the cross-built prefix; nothing links these targets yet.
else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(VELMOR_PC_PNG REQUIRED IMPORTED_TARGET GLOBAL libpng)
    pkg_check_modules(VELMOR_PC_JPEG REQUIRED IMPORTED_TARGET GLOBAL libjpeg)
    pkg_check_modules(VELMOR_PC_FREETYPE REQUIRED IMPORTED_TARGET GLOBAL freetype2)
    pkg_check_modules(VELMOR_PC_HARFBUZZ REQUIRED IMPORTED_TARGET GLOBAL harfbuzz)
    pkg_check_modules(VELMOR_PC_VORBISFILE REQUIRED IMPORTED_TARGET GLOBAL vorbisfile)
    pkg_check_modules(VELMOR_PC_ZLIB REQUIRED IMPORTED_TARGET GLOBAL zlib)
    foreach(dep png jpeg freetype harfbuzz vorbisfile zlib)
        string(TOUPPER ${dep} DEP)
        add_library(velmor_dep::${dep} ALIAS PkgConfig::VELMOR_PC_${DEP})
    endforeach()
endif()
