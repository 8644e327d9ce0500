# Export name lists, shared by the build (module-definition file) and the
# scripts that check export tables. Usable from a project and with -P.

# The names the public header declares: one VELMOR_DYNLOAD_API declaration
# per line, in header order.
function(velmor_declared_exports header out_var)
    file(STRINGS ${header} decls REGEX "^VELMOR_DYNLOAD_API ")
    set(names "")
    foreach(line ${decls})
        string(REGEX MATCH "([a-z_0-9]+)\\(" _ "${line}")
        list(APPEND names ${CMAKE_MATCH_1})
    endforeach()
    set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# The export names of a DLL from `objdump -p` output: the rows
# "[   n] name" of its [Ordinal/Name Pointer] Table.
function(velmor_dll_export_names dump out_var)
    string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(.*)" _ "${dump}")
    string(REPLACE "\n" ";" rows "${CMAKE_MATCH_1}")
    set(names "")
    foreach(row ${rows})
        if(row MATCHES "^[ \t]*\\[[ 0-9]+\\] ([A-Za-z_0-9@]+)$")
            list(APPEND names ${CMAKE_MATCH_1})
        elseif(NOT row STREQUAL "" AND NOT row MATCHES "^[ \t]*\\[")
            break()
        endif()
    endforeach()
    set(${out_var} ${names} PARENT_SCOPE)
endfunction()
