# Checks every `#include "folder/..."` under src/ and client/ against the
# "may use" column of the table in ARCHITECTURE.md, section "Subsystems and
# their dependencies".
#   cmake -DROOT=checkout -P scripts/layering-check.cmake
# A row names its folder (`src/web`, `client/`) and, in its last column, the
# folders it may use: their names, `lyrcommon` for src/common, "everything"
# (every folder under src/) or "nothing ...". Remarks in parentheses narrow a
# use within a folder, which this check does not look into; names that are no
# folder (libraries, "never `lyrcore`") allow nothing. A folder may always
# include its own headers. Every include the table does not allow is printed
# as "file:line: from may not include to (header)", as is a folder under src/
# that has no row, and the script then fails.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=checkout -P layering-check.cmake")
endif()

# The section's text, made safe for CMake lists: ';' becomes ',' (it parts
# the items of a cell as a comma does), '[', ']' and '\' blanks.
file(READ "${ROOT}/ARCHITECTURE.md" doc)
string(FIND "${doc}" "\n## Subsystems and their dependencies\n" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "ARCHITECTURE.md has no section \"Subsystems and their dependencies\"")
endif()
string(SUBSTRING "${doc}" ${begin} -1 doc)
string(SUBSTRING "${doc}" 1 -1 doc)
string(FIND "${doc}" "\n## " end)
string(SUBSTRING "${doc}" 0 ${end} doc)
string(REPLACE ";" "," doc "${doc}")
string(REGEX REPLACE "[][\\]" " " doc "${doc}")
string(REPLACE "\n" ";" rows "${doc}")

# Pass one: the folders and their places.
set(folders "")
set(src_folders "")
foreach(row IN LISTS rows)
  if(row MATCHES "^\\| `([^`]+)` \\|[^|]*\\|(.*)\\|[ \t]*$")
    set(uses "${CMAKE_MATCH_2}")
    string(REGEX REPLACE "/$" "" path "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^src/" "" name "${path}")
    list(APPEND folders ${name})
    set(path_${name} "${path}")
    set(uses_${name} "${uses}")
    if(path MATCHES "^src/")
      list(APPEND src_folders ${name})
    endif()
  endif()
endforeach()
if(NOT src_folders OR NOT "client" IN_LIST folders)
  message(FATAL_ERROR "ARCHITECTURE.md: no table of src/ folders and client/ found")
endif()

# Pass two: what each folder may use.
foreach(name IN LISTS folders)
  string(REGEX REPLACE "\\([^)]*\\)" "" cell "${uses_${name}}")
  string(REPLACE "`" "" cell "${cell}")
  string(REPLACE "," ";" items "${cell}")
  set(allowed_${name} ${name})
  foreach(item IN LISTS items)
    string(STRIP "${item}" item)
    if(item STREQUAL "everything")
      list(APPEND allowed_${name} ${src_folders})
    elseif(item STREQUAL "lyrcommon")
      list(APPEND allowed_${name} common)
    elseif(item IN_LIST folders)
      list(APPEND allowed_${name} ${item})
    endif()
  endforeach()
endforeach()

set(problems 0)
set(scanned ${src_folders} client)
file(GLOB present LIST_DIRECTORIES true RELATIVE "${ROOT}/src" "${ROOT}/src/*")
foreach(entry IN LISTS present)
  if(IS_DIRECTORY "${ROOT}/src/${entry}" AND NOT entry IN_LIST src_folders)
    message(NOTICE "src/${entry}: no row in the table of ARCHITECTURE.md")
    math(EXPR problems "${problems} + 1")
  endif()
endforeach()

foreach(name IN LISTS scanned)
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${path_${name}}/*.h"
       "${ROOT}/${path_${name}}/*.cc" "${ROOT}/${path_${name}}/*.hpp" "${ROOT}/${path_${name}}/*.cpp")
  list(SORT sources)
  foreach(source IN LISTS sources)
    file(STRINGS "${ROOT}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
    if(NOT includes)
      continue()
    endif()
    file(READ "${ROOT}/${source}" text)
    set(from 0)
    foreach(include IN LISTS includes)
      # The line number of this include: the lines before its first
      # occurrence after the previous one.
      string(SUBSTRING "${text}" ${from} -1 rest)
      string(FIND "${rest}" "${include}" at)
      math(EXPR from "${from} + ${at} + 1")
      if(NOT include MATCHES "\"(([A-Za-z0-9_]+)/[^\"]*)\"")
        continue()
      endif()
      set(header "${CMAKE_MATCH_1}")
      set(to "${CMAKE_MATCH_2}")
      if(NOT to IN_LIST folders OR to IN_LIST allowed_${name})
        continue()
      endif()
      math(EXPR before "${from} - 1")
      string(SUBSTRING "${text}" 0 ${before} head)
      string(REGEX MATCHALL "\n" breaks "${head}")
      list(LENGTH breaks line)
      math(EXPR line "${line} + 1")
      message(NOTICE "${source}:${line}: ${name} may not include ${to} (\"${header}\")")
      math(EXPR problems "${problems} + 1")
    endforeach()
  endforeach()
endforeach()

if(problems GREATER 0)
  message(FATAL_ERROR "${problems} breaks of the layering in the table of ARCHITECTURE.md")
endif()
