# Builds the Debian packages from the build tree and checks what each holds. -D BUILD_DIR, WORK_DIR, PCSC_DRIVER.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}\n${err}")
endif()
find_program(DPKG_DEB dpkg-deb REQUIRED)

function(check_package package)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DEPENDS" "HOLDS;LACKS")
  file(GLOB deb ${WORK_DIR}/${package}_*.deb)
  if(NOT deb)
    message(FATAL_ERROR "no package ${package} in ${WORK_DIR}")
  endif()
  execute_process(COMMAND ${DPKG_DEB} -c ${deb} OUTPUT_VARIABLE listing)
  string(REGEX MATCHALL "\\./[^ \n]*" files "${listing}")
  foreach(file IN LISTS arg_HOLDS)
    if(NOT ./usr/${file} IN_LIST files)
      message(FATAL_ERROR "${package} lacks /usr/${file}:\n${listing}")
    endif()
  endforeach()
  foreach(file IN LISTS arg_LACKS)
    if(./usr/${file} IN_LIST files)
      message(FATAL_ERROR "${package} should not hold /usr/${file}")
    endif()
  endforeach()
  execute_process(COMMAND ${DPKG_DEB} -f ${deb} Depends OUTPUT_VARIABLE depends)
  if(arg_DEPENDS AND NOT depends MATCHES "${arg_DEPENDS}")
    message(FATAL_ERROR "${package} depends on '${depends}', not on ${arg_DEPENDS}")
  endif()
endfunction()

check_package(libquelt1 HOLDS lib/libquelt.so.1 lib/libquelt.so.1.0.0 LACKS lib/libquelt.so include/quelt.h)
check_package(libquelt-dev DEPENDS "libquelt1 \\(= 1\\.0\\.0\\)"
              HOLDS include/quelt.h include/quelt.hpp lib/libquelt.so lib/pkgconfig/quelt.pc lib/cmake/quelt/quelt-config.cmake
              LACKS lib/libquelt.so.1.0.0)
check_package(quelt-tools DEPENDS "libquelt1 \\(= 1\\.0\\.0\\)"
              HOLDS bin/quelt bin/quelt-sim lib/udev/rules.d/60-quelt-reader.rules
              LACKS lib/libeasyd12.so lib/libquelt.so.1.0.0)
if(PCSC_DRIVER)
  check_package(libifd-quelt DEPENDS "libquelt1 \\(= 1\\.0\\.0\\)"
                HOLDS lib/pcsc/drivers/serial/libifd-quelt.so share/doc/libifd-quelt/reader.conf.example
                LACKS lib/libquelt.so.1.0.0 bin/quelt)
  # The example entry names the driver where the package puts it.
  file(GLOB deb ${WORK_DIR}/libifd-quelt_*.deb)
  execute_process(COMMAND ${DPKG_DEB} --fsys-tarfile ${deb} COMMAND tar -xO ./usr/share/doc/libifd-quelt/reader.conf.example
                  OUTPUT_VARIABLE example)
  if(NOT example MATCHES "\nLIBPATH +/usr/lib/pcsc/drivers/serial/libifd-quelt\\.so\n")
    message(FATAL_ERROR "libifd-quelt's example entry:\n${example}")
  endif()
endif()
