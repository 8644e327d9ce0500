# cmake -DLIBRARY=... -DTOOL=<objdump> -P check_imports.cmake
# A DLL imports only Windows system DLLs and the C runtime: everything else
# it uses (libstdc++, winpthread, the decoder libraries) is linked in.

execute_process(COMMAND ${TOOL} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
    message(FATAL_ERROR "no import table in ${LIBRARY}")
endif()
set(foreign "")
foreach(imp ${imports})
    string(REGEX REPLACE "DLL Name: " "" dll "${imp}")
    string(TOLOWER "${dll}" dll)
    if(NOT dll MATCHES "^(kernel32|msvcrt|ucrtbase|ntdll|user32|advapi32|shell32|ole32|api-ms-win-[a-z0-9-]+)\\.dll$")
        list(APPEND foreign ${dll})
    endif()
endforeach()
if(foreign)
    message(FATAL_ERROR "${LIBRARY} imports non-system libraries: ${foreign}")
endif()
message(STATUS "imports only system DLLs")
