# Platform-dependent build settings: which platform layer, how libraries are
# linked, and how test executables run (natively, or through Wine).

set(VELMOR_WARNINGS -Wall -Wextra -Wno-unused-parameter)

if(WIN32)
    set(VELMOR_PLATFORM win32)
    set(VELMOR_LIBRARY_PREFIX "")
    set(VELMOR_SYSTEM_LIBS "")
    # Self-contained binaries: libgcc, libstdc++ and winpthread linked in.
    add_link_options(-static -static-libgcc -static-libstdc++)
    set(VELMOR_SHARED_LINK_OPTIONS -Wl,--exclude-libs,ALL -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map)
else()
    set(VELMOR_PLATFORM posix)
    set(VELMOR_LIBRARY_PREFIX "lib")
    set(VELMOR_SYSTEM_LIBS dl pthread)
    set(VELMOR_SHARED_LINK_OPTIONS -Wl,--exclude-libs,ALL -Wl,--no-undefined -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map)
endif()

if(VELMOR_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    set(VELMOR_SHARED_LINK_OPTIONS -Wl,--exclude-libs,ALL -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map)
elseif(VELMOR_SANITIZE STREQUAL "fuzzer")
    # libFuzzer targets (clang only): the library is instrumented for coverage;
    # only the targets link the fuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    set(VELMOR_SHARED_LINK_OPTIONS -Wl,--exclude-libs,ALL -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map)
elseif(VELMOR_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
    set(VELMOR_SHARED_LINK_OPTIONS -Wl,--exclude-libs,ALL -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map)
endif()

# velmor_platform_path(<out> <linux path>): the path as the built binaries see
# it. Under Wine, drive Z: maps the Linux root.
function(velmor_platform_path out path)
    if(WIN32 AND CMAKE_CROSSCOMPILING)
        string(REPLACE "/" "\\" win "${path}")
        set(win "Z:${win}")
    else()
        set(win "${path}")
    endif()
    set(${out} "${win}" PARENT_SCOPE)
    string(REPLACE "\\" "\\\\" escaped "${win}")
    set(${out}_ESCAPED "${escaped}" PARENT_SCOPE)
endfunction()

# Test executables of the cross build run under Wine, in a private prefix,
# with Wine's debugger disabled: under it a process that dies of an unhandled
# fault exits with 0, and a crashed test would pass.
if(WIN32 AND CMAKE_CROSSCOMPILING)
    find_program(VELMOR_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/bin NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    find_program(VELMOR_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine /usr/bin NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    set(VELMOR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    set(VELMOR_WINE_ENV WINEPREFIX=${VELMOR_WINEPREFIX} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml,winedbg.exe=")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${VELMOR_WINE_ENV} ${VELMOR_WINE})
endif()
