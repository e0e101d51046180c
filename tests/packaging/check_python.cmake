# Installs the Python package into a fresh virtual environment as a user would (pip, no build isolation, no
# index), then imports it from outside the source tree. -D PYTHON, SOURCE_DIR, WORK_DIR, LIBRARY, and
# IMPORT_ENVIRONMENT: NAME=value entries, separated by |, for the import (a sanitizer's runtime).
cmake_minimum_required(VERSION 3.25)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY ${WORK_DIR})
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# pip builds in the tree it is given: a copy keeps the sources clean.
file(COPY ${SOURCE_DIR}/ DESTINATION ${WORK_DIR}/src PATTERN __pycache__ EXCLUDE)
run(${PYTHON} -m venv --system-site-packages ${WORK_DIR}/venv)
run(${WORK_DIR}/venv/bin/python -m pip install --quiet --no-build-isolation --no-index ${WORK_DIR}/src)
set(ENV{QUELT_LIBRARY} ${LIBRARY})
set(ENV{PYTHONPATH} "")
string(REPLACE "|" ";" import_environment "${IMPORT_ENVIRONMENT}")
# (no semicolons: CMake would split the argument there)
run(${CMAKE_COMMAND} -E env ${import_environment} ${WORK_DIR}/venv/bin/python -c "import quelt\nprint(quelt.__file__)\nprint(quelt.library_version())")
if(NOT out MATCHES "^${WORK_DIR}/venv/lib/[^\n]*/site-packages/quelt/__init__.py\nQUELT API v1.0\n$")
  message(FATAL_ERROR "the installed package printed:\n${out}")
endif()
