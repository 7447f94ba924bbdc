# Turns a build's compile_commands.json into a makefile that runs every
# compile command with -fsyntax-only: each translation unit is parsed and its
# warnings reported, but nothing is generated or linked.
#   cmake -DBUILD=dir [-DONLY=regex] -P scripts/syntax-check.cmake
#   make -f dir/syntax-check.mk -j N
# ONLY, when given, keeps the sources whose path matches it.
cmake_minimum_required(VERSION 3.25)
file(READ "${BUILD}/compile_commands.json" db)
string(JSON count LENGTH "${db}")
set(rules "")
set(all "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON dir GET "${db}" ${i} directory)
  string(JSON command GET "${db}" ${i} command)
  string(JSON source GET "${db}" ${i} file)
  if(DEFINED ONLY AND NOT source MATCHES "${ONLY}")
    continue()
  endif()
  # make gives $ a meaning of its own.
  string(REPLACE "$" "$$" command "${command}")
  string(APPEND rules "tu${i}:\n\t@echo 'check ${source}' && cd '${dir}' && ${command} -fsyntax-only\n")
  string(APPEND all " tu${i}")
endforeach()
file(WRITE "${BUILD}/syntax-check.mk" ".PHONY: all${all}\nall:${all}\n${rules}")
