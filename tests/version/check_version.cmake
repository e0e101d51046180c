# Runs each of PROGRAMS (|-separated) with --version: two lines, "NAME VERSION" and the library's version text.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" PROGRAMS "${PROGRAMS}")
string(REPLACE "." "\\." version "${VERSION}")
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name ${program} NAME_WE)
  execute_process(COMMAND ${program} --version RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 30)
  if(NOT result EQUAL 0 OR NOT out MATCHES "^${name} ${version}\nlibquelt QUELT API v1\\.0\n$")
    message(FATAL_ERROR "${program} --version: exit ${result}\n${out}${err}")
  endif()
  message(STATUS "${out}")
endforeach()
