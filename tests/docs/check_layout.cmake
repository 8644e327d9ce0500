# cmake -DROOT=<source dir> -P check_layout.cmake
# The README's layout table names every directory of src/, tools/ and tests/
# (as `dir/` in one of its rows), so a new directory cannot go unlisted.

file(READ ${ROOT}/README.md readme)
string(FIND "${readme}" "\n## Layout\n" start)
if(start EQUAL -1)
    message(FATAL_ERROR "README.md has no \"## Layout\" section")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${readme}" ${start} -1 rest)
# Up to the next section.
string(FIND "${rest}" "\n## " end)
string(SUBSTRING "${rest}" 0 ${end} layout)

set(missing "")
set(count 0)
foreach(top src tools tests)
    file(GLOB entries LIST_DIRECTORIES true RELATIVE ${ROOT} ${ROOT}/${top}/*)
    foreach(entry ${entries})
        if(IS_DIRECTORY ${ROOT}/${entry})
            math(EXPR count "${count} + 1")
            string(FIND "${layout}" "`${entry}/`" at)
            if(at EQUAL -1)
                string(APPEND missing "\n  ${entry}/")
            endif()
        endif()
    endforeach()
endforeach()

if(missing)
    message(FATAL_ERROR "README.md's layout leaves out:${missing}")
endif()
message(STATUS "${count} directories, each in the README's layout")
