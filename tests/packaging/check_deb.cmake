# Builds the Debian packages from the build tree and checks what each holds, what each depends on, the tools'
# maintainer script, and that lintian finds no error (its warnings are printed). -D BUILD_DIR, WORK_DIR,
# PCSC_DRIVER, MAN_PAGES, GATEWAY (1 when quelt-gateway is built), SOURCE_DIR (the guides the tools carry).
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

set(tools_pages)
set(dev_pages)
if(MAN_PAGES)
  set(tools_pages share/man/man1/quelt.1.gz share/man/man1/quelt-sim.1.gz)
  if(GATEWAY)
    list(APPEND tools_pages share/man/man1/quelt-gateway.1.gz)
  endif()
  set(dev_pages share/man/man3/quelt.3.gz)
endif()
# Depends: the library's own version, then what dpkg-shlibdeps found the binaries use.
check_package(libquelt1 DEPENDS "(^|, )libc6 \\(>= [0-9.]+\\)"
              HOLDS lib/libquelt.so.1 lib/libquelt.so.1.0.0 share/doc/libquelt1/copyright share/doc/libquelt1/changelog.gz
              LACKS lib/libquelt.so include/quelt.h)
check_package(libquelt-card1 DEPENDS "^libquelt1 \\(= 1\\.0\\.0\\), .*libstdc\\+\\+6"
              HOLDS lib/libquelt-card.so.1 lib/libquelt-card.so.1.0.0 share/doc/libquelt-card1/copyright
                    share/doc/libquelt-card1/changelog.gz
              LACKS lib/libquelt-card.so include/quelt_card.h lib/libquelt.so.1)
check_package(libquelt-dev DEPENDS "libquelt1 \\(= 1\\.0\\.0\\), libquelt-card1 \\(= 1\\.0\\.0\\)"
              HOLDS include/quelt.h include/quelt.hpp include/quelt_card.h include/quelt_card.hpp lib/libquelt.so
                    lib/libquelt-card.so lib/pkgconfig/quelt.pc lib/pkgconfig/quelt-card.pc lib/cmake/quelt/quelt-config.cmake
                    ${dev_pages}
              LACKS lib/libquelt.so.1.0.0)
# The tools carry every guide of docs/ (the manual pages point to them) and the built-in key dictionary.
file(GLOB guides RELATIVE ${SOURCE_DIR}/docs ${SOURCE_DIR}/docs/*.md)
list(TRANSFORM guides PREPEND share/doc/quelt-tools/)
if(NOT guides)
  message(FATAL_ERROR "no guide in ${SOURCE_DIR}/docs")
endif()
check_package(quelt-tools DEPENDS "^libquelt1 \\(= 1\\.0\\.0\\), .*libc6 \\(>= [0-9.]+\\).*libstdc\\+\\+6"
              HOLDS bin/quelt bin/quelt-sim lib/udev/rules.d/60-quelt-reader.rules ${tools_pages}
                    share/bash-completion/completions/quelt share/zsh/vendor-completions/_quelt
                    share/bash-completion/completions/quelt-sim share/bash-completion/completions/quelt-gateway
                    share/zsh/vendor-completions/_quelt-help share/quelt/default-keys.dic ${guides}
              LACKS lib/libeasyd12.so lib/libquelt.so.1.0.0)
if(PCSC_DRIVER)
  check_package(libifd-quelt DEPENDS "^libquelt1 \\(= 1\\.0\\.0\\), .*libc6 \\(>= [0-9.]+\\)"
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

# The tools' postinst has udev reload its rules, only where udev runs: run here with a udevadm that records its
# calls, it calls it exactly when this machine's udev has its control socket, and succeeds either way.
file(GLOB deb ${WORK_DIR}/quelt-tools_*.deb)
set(scripts ${WORK_DIR}/quelt-tools-control)
file(MAKE_DIRECTORY ${scripts} ${WORK_DIR}/fake-bin)
execute_process(COMMAND ${DPKG_DEB} --control ${deb} ${scripts} COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${WORK_DIR}/fake-bin/udevadm "#!/bin/sh\necho \"udevadm $*\" >>${WORK_DIR}/udevadm.log\n")
file(CHMOD ${WORK_DIR}/fake-bin/udevadm PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PATH=${WORK_DIR}/fake-bin:/usr/bin:/bin ${scripts}/postinst configure
                RESULT_VARIABLE result)
set(calls "")
if(EXISTS ${WORK_DIR}/udevadm.log)
  file(READ ${WORK_DIR}/udevadm.log calls)
endif()
if(EXISTS /run/udev/control)
  set(expected "udevadm control --reload-rules\nudevadm trigger --subsystem-match=tty --action=change\n")
else()
  set(expected "")
endif()
if(NOT result EQUAL 0 OR NOT calls STREQUAL expected)
  message(FATAL_ERROR "postinst configure: exit ${result}, called '${calls}', expected '${expected}'")
endif()

# lintian: no error; the warnings are shown.
find_program(LINTIAN lintian REQUIRED)  # scripts/setup-debian installs it
file(GLOB debs ${WORK_DIR}/*.deb)
execute_process(COMMAND ${LINTIAN} --no-tag-display-limit ${debs} OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE result)
message(STATUS "lintian:\n${out}")
if(out MATCHES "(^|\n)E: " OR NOT result MATCHES "^[01]$")
  message(FATAL_ERROR "lintian found errors (exit ${result}):\n${out}${err}")
endif()
