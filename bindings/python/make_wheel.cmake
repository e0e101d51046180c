# The wheel: the package as laid out in the build tree, the library beside it, tagged for the platform the
# library was built for. -D PYTHON, STAGE (the package directory of the build tree), PROJECT_DIR (pyproject.toml
# and README.md), WORK_DIR, DIST_DIR, PLATFORM (the wheel's platform tag).
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${STAGE} DESTINATION ${WORK_DIR} PATTERN __pycache__ EXCLUDE)
file(COPY ${PROJECT_DIR}/pyproject.toml ${PROJECT_DIR}/README.md DESTINATION ${WORK_DIR})
# setuptools reads the project's metadata from pyproject.toml; the platform tag says the wheel carries a library
# built for that platform, which pip then installs only there.
execute_process(
  COMMAND ${PYTHON} -c "from setuptools import setup; setup()" --quiet bdist_wheel --python-tag py3
          --plat-name ${PLATFORM} --dist-dir ${DIST_DIR} --bdist-dir ${WORK_DIR}/bdist
  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the wheel was not built:\n${out}\n${err}")
endif()
file(GLOB wheels ${DIST_DIR}/*.whl)
message(STATUS "wheel: ${wheels}")
