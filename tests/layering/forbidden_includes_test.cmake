# Runs the layering check on a small tree made here, under the checkout's own
# ARCHITECTURE.md: the includes its table allows (remarks in parentheses,
# "everything", a folder's own headers, headers of no folder) must pass, every
# other one must be reported with its file, line and edge, and the check must
# fail.
#   cmake -DSOURCE=checkout -DWORK=dir -P forbidden_includes_test.cmake
cmake_minimum_required(VERSION 3.25)
set(root "${WORK}/layering-fixture")
file(REMOVE_RECURSE "${root}")
file(COPY "${SOURCE}/ARCHITECTURE.md" DESTINATION "${root}")

# A source file at path with a comment on line 1 and then one include of each
# header, so the Nth header is on line N + 1.
function(source path)
  set(text "// fixture\n")
  foreach(header IN LISTS ARGN)
    string(APPEND text "#include \"${header}\"\n")
  endforeach()
  file(WRITE "${root}/${path}" "${text}")
endfunction()

source(src/web/page.cc web/html.h spool/store.h recording/device_slots.h nlohmann/json.hpp
       protocol/server.h)
source(src/protocol/records.cc web/status.h common/wire_text.h daemon/lyrserver.h)
source(src/foundation/text.h config/config.h)
source(src/spool/store.cc config/config.h recording/disc_info.h foundation/log.h)
source(src/config/twice.cc spool/store.h foundation/log.h spool/store.h)
source(src/daemon/main.cc protocol/server.h web/http_server.h common/wire_text.h)
source(client/main.cc common/wire_text.h client/display.h foundation/string.h web/status.h)
source(src/extra/thing.cc foundation/log.h)

set(expected
    "client/main.cc:4: client may not include foundation (\"foundation/string.h\")"
    "client/main.cc:5: client may not include web (\"web/status.h\")"
    "src/config/twice.cc:2: config may not include spool (\"spool/store.h\")"
    "src/config/twice.cc:4: config may not include spool (\"spool/store.h\")"
    "src/extra: no row in the table of ARCHITECTURE.md"
    "src/foundation/text.h:2: foundation may not include config (\"config/config.h\")"
    "src/protocol/records.cc:4: protocol may not include daemon (\"daemon/lyrserver.h\")"
    "src/spool/store.cc:3: spool may not include recording (\"recording/disc_info.h\")"
    "src/web/page.cc:6: web may not include protocol (\"protocol/server.h\")")

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${SOURCE}/scripts/layering-check.cmake
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX MATCHALL "(src|client)/[^\n]*" reported "${output}")
list(SORT reported)
if(result EQUAL 0 OR NOT reported STREQUAL expected)
  string(REPLACE ";" "\n  " want "${expected}")
  message(FATAL_ERROR "exit ${result}; expected the check to fail with\n  ${want}\nit said:\n${output}")
endif()
