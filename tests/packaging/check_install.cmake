# Installs the build tree into a fresh prefix, then builds and runs a consumer against it with find_package and
cmake_minimum_required(VERSION 3.25)
# with pkg-config. Run by ctest with -D BUILD_DIR, WORK_DIR, CONSUMER_DIR, C_COMPILER, C_FLAGS, GENERATOR, and
# PCSC_DRIVER (1 when the PC/SC driver is built), MAN_PAGES (ON when the manual pages are built).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_version program)
  run(${program})
  if(NOT out STREQUAL "QUELT API v1.0\n")
    message(FATAL_ERROR "${program} printed '${out}', expected 'QUELT API v1.0'")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/quelt.h include/quelt.hpp include/quelt_card.h include/quelt_card.hpp lib/libquelt.so lib/libquelt.so.1
             lib/libquelt-card.so lib/libquelt-card.so.1 lib/pkgconfig/quelt-card.pc lib/cmake/quelt/quelt-config.cmake
             lib/cmake/quelt/quelt-config-version.cmake lib/pkgconfig/quelt.pc bin/quelt bin/quelt-sim)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(MAN_PAGES)
  foreach(page man1/quelt.1.gz man1/quelt-sim.1.gz man3/quelt.3.gz)
    if(NOT EXISTS ${prefix}/share/man/${page})
      message(FATAL_ERROR "not installed: share/man/${page}")
    endif()
  endforeach()
endif()
if(EXISTS ${prefix}/lib/libeasyd12.so)
  message(FATAL_ERROR "the stand-in packet library is installed only on request")
endif()

# find_package(quelt) and quelt::quelt.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
expect_version(${WORK_DIR}/cmake-consumer/consumer)

# pkg-config, as a Makefile would use it.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(${PKG_CONFIG} --cflags --libs quelt quelt-card)
separate_arguments(flags UNIX_COMMAND "${out}")
separate_arguments(extra UNIX_COMMAND "${C_FLAGS}")
run(${C_COMPILER} ${extra} ${CONSUMER_DIR}/main.c ${flags} -Wl,-rpath,${prefix}/lib -o ${WORK_DIR}/pc-consumer)
expect_version(${WORK_DIR}/pc-consumer)

# The installed tool finds the installed library by its relative run path.
run(${prefix}/bin/quelt --port sim version)
if(NOT out MATCHES "^library  QUELT API v1.0\nreader   quelt-sim")
  message(FATAL_ERROR "installed quelt printed '${out}'")
endif()

# The PC/SC driver in pcsc-lite's serial drivers folder, finding the installed library by its run path as pcscd
# loads it, and the example reader entry naming it where it is.
if(PCSC_DRIVER)
  set(driver ${prefix}/lib/pcsc/drivers/serial/libifd-quelt.so)
  if(NOT EXISTS ${driver})
    message(FATAL_ERROR "not installed: ${driver}")
  endif()
  file(READ ${prefix}/share/doc/libifd-quelt/reader.conf.example example)
  string(FIND "${example}" "LIBPATH      ${driver}\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "the example entry does not name ${driver}:\n${example}")
  endif()
  run(ldd ${driver})
  if(NOT out MATCHES "libquelt\\.so\\.1 => ([^ ]+)")
    message(FATAL_ERROR "the driver does not find libquelt.so.1:\n${out}")
  endif()
  file(REAL_PATH ${CMAKE_MATCH_1} found)
  file(REAL_PATH ${prefix}/lib/libquelt.so.1 installed)
  if(NOT found STREQUAL installed)
    message(FATAL_ERROR "the driver loads ${found}, not the installed ${installed}")
  endif()
endif()
