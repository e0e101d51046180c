# Installation and packages. Components: library (the shared library; on Windows the DLL, in bin), card (the card
# engine libquelt-card beside it), dev (the headers, the link-time or import libraries, the CMake package and the
# .pc files), tools (quelt, and what is
# installed without a component: quelt-sim), pcsc (the PC/SC driver and an example reader entry), and on Windows
# gateway (quelt-gateway.exe and its default configuration; in the Debian package the gateway is a tool). The
# stand-in packet library (component sim) is left out.
# The Debian packages come from these with `cpack -G DEB`; the Windows presets make a ZIP from the same rules.
include(CMakePackageConfigHelpers)

set(QUELT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quelt)
# Windows: one folder per toolchain's import library, lib/mingw here and lib/msvc (MsvcImportLibrary.cmake).
if(WIN32)
  set(QUELT_LINK_DIR ${CMAKE_INSTALL_LIBDIR}/mingw)
else()
  set(QUELT_LINK_DIR ${CMAKE_INSTALL_LIBDIR})
endif()

install(TARGETS quelt EXPORT quelt-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${QUELT_LINK_DIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/quelt.h ${PROJECT_SOURCE_DIR}/include/quelt.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
quelt_add_man_page(PAGE ${PROJECT_SOURCE_DIR}/docs/man/quelt.3 SECTION 3 COMPONENT dev)
if(TARGET quelt-card)
  install(TARGETS quelt-card EXPORT quelt-targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT card
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT card NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${QUELT_LINK_DIR} COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/include/quelt_card.h ${PROJECT_SOURCE_DIR}/include/quelt_card.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
  quelt_add_man_page(PAGE ${PROJECT_SOURCE_DIR}/docs/man/quelt_card.3 SECTION 3 COMPONENT dev)
endif()
if(WIN32)
  # The ZIP: the declarations for C#, Pascal and Visual Basic with their examples, and the guide as its README.
  foreach(language IN ITEMS dotnet pascal vb)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/${language} DESTINATION bindings COMPONENT dev)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/windows.md DESTINATION . RENAME README.md COMPONENT dev)
  if(TARGET quelt-gateway)
    # The gateway's default configuration: loopback only, one reader on COM3. The installer copies it to
    # %ProgramData%\quelt\gateway.json unless a configuration is there; in the ZIP, a configuration to start from.
    set(QUELT_GATEWAY_DEFAULT_CONFIG ${PROJECT_SOURCE_DIR}/packaging/windows/gateway.json)
    install(FILES ${QUELT_GATEWAY_DEFAULT_CONFIG} DESTINATION ${CMAKE_INSTALL_DATADIR}/quelt COMPONENT gateway)
  endif()
endif()

install(EXPORT quelt-targets NAMESPACE quelt:: FILE quelt-targets.cmake DESTINATION ${QUELT_CMAKE_DIR}
        COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quelt-config.cmake.in
  ${CMAKE_BINARY_DIR}/quelt-config.cmake INSTALL_DESTINATION ${QUELT_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/quelt-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/quelt-config.cmake ${CMAKE_BINARY_DIR}/quelt-config-version.cmake
        DESTINATION ${QUELT_CMAKE_DIR} COMPONENT dev)

# quelt.pc finds the prefix from its own place, so that an installed tree works wherever it is put.
file(RELATIVE_PATH QUELT_PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quelt.pc.in ${CMAKE_BINARY_DIR}/quelt.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quelt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
if(TARGET quelt-card)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/quelt-card.pc.in ${CMAKE_BINARY_DIR}/quelt-card.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/quelt-card.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endif()

if(TARGET quelt-cli)
  # Relative, so that the installed tool finds the installed library under any prefix.
  set_target_properties(quelt-cli PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS quelt-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # The built-in key dictionary as a file, for other tools and as a start for a user's own (--keys FILE).
  install(FILES ${QUELT_DEFAULT_KEYS_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/quelt COMPONENT tools)
  # The guides the manual pages point to: beside the tools' copyright in the Debian package, under docs/ in the
  # Windows ZIP.
  file(GLOB quelt_guides ${PROJECT_SOURCE_DIR}/docs/*.md)
  if(WIN32)
    install(FILES ${quelt_guides} DESTINATION docs COMPONENT tools)
  else()
    install(FILES ${quelt_guides} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quelt-tools COMPONENT tools)
  endif()
  if(TARGET quelt-sim)
    set_target_properties(quelt-sim PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(NOT WIN32)
    # Where udev reads packaged rules, under the /usr prefix of the Debian package.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/60-quelt-reader.rules DESTINATION lib/udev/rules.d
            COMPONENT tools)
    # Where bash-completion and zsh look for the completions of packaged commands.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/quelt.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quelt COMPONENT tools)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/_quelt
            DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tools)
    # quelt-sim's and quelt-gateway's, from their --help: bash loads a completion by the command's name.
    foreach(program quelt-sim quelt-gateway)
      install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/quelt-help.bash
              DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program} COMPONENT tools)
    endforeach()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/_quelt-help
            DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tools)
  endif()
endif()

set(QUELT_MAINTAINER "the quelt developers <quelt@example.org>" CACHE STRING
    "The Debian packages' maintainer, name and mail address")
# Each Debian package's copyright file and changelog, where Debian policy puts them.
if(NOT WIN32)
  find_program(QUELT_GZIP gzip REQUIRED)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
  execute_process(COMMAND ${QUELT_GZIP} -9nc ${CMAKE_BINARY_DIR}/debian/changelog
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  set(packages library libquelt${PROJECT_VERSION_MAJOR} dev libquelt-dev tools quelt-tools)
  if(TARGET quelt-card)
    list(APPEND packages card libquelt-card${PROJECT_VERSION_MAJOR})
  endif()
  if(TARGET ifd-quelt)
    list(APPEND packages pcsc libifd-quelt)
  endif()
  while(packages)
    list(POP_FRONT packages component package)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endwhile()
endif()

set(CPACK_PACKAGE_NAME quelt)
set(CPACK_PACKAGE_VENDOR "the quelt developers")
set(CPACK_PACKAGE_CONTACT "${QUELT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_COMPONENTS_ALL library dev tools Unspecified)
if(TARGET quelt-card)
  list(APPEND CPACK_COMPONENTS_ALL card)
endif()
if(TARGET ifd-quelt)
  list(APPEND CPACK_COMPONENTS_ALL pcsc)
endif()
if(WIN32 AND TARGET quelt-gateway)
  list(APPEND CPACK_COMPONENTS_ALL gateway)
endif()
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libquelt${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # libquelt1's shlibs file: packages built against it depend on it
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/libquelt1/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquelt-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libquelt${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
if(TARGET quelt-card)
  string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", libquelt-card${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
endif()
set(CPACK_DEBIAN_CARD_PACKAGE_NAME libquelt-card${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_CARD_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_CARD_PACKAGE_DEPENDS "libquelt${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_CARD_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CARD_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/libquelt-card1/triggers)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quelt-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libquelt${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/quelt-tools/postinst
                                             ${PROJECT_SOURCE_DIR}/packaging/debian/quelt-tools/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PCSC_PACKAGE_NAME libifd-quelt)
set(CPACK_DEBIAN_PCSC_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PCSC_PACKAGE_DEPENDS "libquelt${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PCSC_PACKAGE_RECOMMENDS pcscd)
set(CPACK_DEBIAN_PCSC_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})  # libquelt.so.1 is not installed yet
# A package's description: its synopsis, then what it holds; lines of at most 79 characters, as cpack indents them.
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "library for MIFARE Classic reader/writers
libquelt drives a contactless reader/writer of MIFARE Classic cards (ISO/IEC
14443 type A) attached to a serial port or to USB: 29 flat C functions, one a
reader command, and link objects so that one program drives several readers
from several threads. It starts no threads and allocates nothing.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "library for MIFARE Classic reader/writers - development files
The header quelt.h, with every function documented; quelt.hpp, a C++ class
over a reader link; the link-time library; a CMake package (find_package
gives quelt::quelt); quelt.pc for pkg-config; and the manual page quelt(3).")
if(TARGET quelt-card)
  string(APPEND CPACK_DEBIAN_DEV_DESCRIPTION "
The card engine's header quelt_card.h and its C++ header quelt_card.hpp,
libquelt-card's link-time library (quelt::quelt-card, quelt-card.pc).")
endif()
set(CPACK_DEBIAN_CARD_DESCRIPTION "card engine for MIFARE Classic reader/writers
libquelt-card works a MIFARE Classic card through libquelt: a session that
selects the card once and opens each sector with the key that opens it, key
search over key maps and dictionaries with progress and cancel, dumps whose
unread bytes stay marked unknown, restore plans and safe trailer writes, value
blocks, and the dump files (.bin, .mfd, .eml, .json, .mct, .nfc). A flat C
API, for every language that loads a C library.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tool and emulator for MIFARE Classic reader/writers
quelt reads and writes MIFARE Classic cards from the shell through libquelt:
scan, read, write, dump and restore (.bin, .mfd, .eml, .json, .mct, .nfc),
format, value blocks, key search and key maps, access conditions, and dumps
viewed, compared and converted without a reader; probe finds a reader's port,
rate and address, watch follows cards as they come and go. Readers on a
serial port, on USB, or behind a serial device server on the network.

quelt-sim emulates a reader and its card on a pseudo-terminal, for work
without hardware. A udev rule keeps ModemManager away from the USB-serial
adapters that carry most readers.")
if(TARGET quelt-gateway)
  string(APPEND CPACK_DEBIAN_TOOLS_DESCRIPTION "

quelt-gateway serves the readers to web pages and remote programs: a
WebSocket JSON-RPC API and a built-in page, on loopback unless configured.")
endif()
set(CPACK_DEBIAN_PCSC_DESCRIPTION "PC/SC driver for MIFARE Classic reader/writers
libifd-quelt.so is a pcsc-lite driver for quelt readers: every PC/SC
application (pcsc_scan, pyscard, any program calling SCardTransmit) uses a
quelt reader and its MIFARE Classic cards as storage cards. An example reader
entry for /etc/reader.conf.d is in /usr/share/doc/libifd-quelt.")
# When cpack runs: each Debian package's synopsis is the first line of its own description.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)  # the Windows ZIP: one archive with everything
if(WIN32)
  # The Windows installer (cpack -G NSIS, quelt-VERSION-win64-setup.exe beside the ZIP): CPack's NSIS template
  # as packaging/windows changes it (Unicode, bin on PATH as a component, silent /S throughout). One folder and
  # one registry key per architecture whatever the version, so that a new version finds the old one and
  # uninstalls it first; the configuration under %ProgramData%\quelt is never the installer's to remove.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(QUELT_WINDOWS_ARCH x64)
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
    set(CPACK_NSIS_DISPLAY_NAME "quelt ${PROJECT_VERSION} (x64)")
  else()
    set(QUELT_WINDOWS_ARCH x86)
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES")
    set(CPACK_NSIS_DISPLAY_NAME "quelt ${PROJECT_VERSION} (x86)")
  endif()
  list(PREPEND CMAKE_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/windows)  # its NSIS.template.in
  set(CPACK_PACKAGE_INSTALL_DIRECTORY quelt)
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "quelt-${QUELT_WINDOWS_ARCH}")
  set(CPACK_NSIS_PACKAGE_NAME "quelt (${QUELT_WINDOWS_ARCH})")
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  set(CPACK_NSIS_MODIFY_PATH OFF)  # the "Add bin to PATH" component instead
  set(CPACK_NSIS_MENU_LINKS "README.md" "quelt on Windows" "docs/cli.md" "The quelt command")
  set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
  if(TARGET quelt-gateway)
    # The gateway's component: the template registers and starts its service, writes the default configuration
    # unless there is one, and adds a Start-menu entry for the page at the default configuration's port.
    file(READ ${QUELT_GATEWAY_DEFAULT_CONFIG} config)
    string(JSON listen GET "${config}" listen)
    string(REGEX MATCH "[0-9]+$" port "${listen}")
    set(CPACK_QUELT_GATEWAY_PORT ${port})
  endif()
endif()
set(CPACK_STRIP_FILES ON)  # packages carry no symbol tables: quelt.exe is a third of its size without them
include(CPack)
cpack_add_component(library DISPLAY_NAME "libquelt" DESCRIPTION "The shared library" GROUP library)
if(TARGET quelt-card)
  cpack_add_component(card DISPLAY_NAME "libquelt-card" DESCRIPTION "The card engine over the shared library"
                      DEPENDS library GROUP card)
  cpack_add_component_group(card)
endif()
cpack_add_component(dev DISPLAY_NAME "Development files" DESCRIPTION "quelt.h, quelt.hpp, CMake package, quelt.pc"
                    DEPENDS library GROUP dev)
cpack_add_component(tools DISPLAY_NAME "Tools" DESCRIPTION "quelt, the command-line tool" DEPENDS library
                    GROUP tools)
cpack_add_component(Unspecified DISPLAY_NAME "Emulator" DESCRIPTION "quelt-sim, the reader and card emulator"
                    GROUP tools)
if(TARGET ifd-quelt)
  cpack_add_component(pcsc DISPLAY_NAME "PC/SC driver"
                      DESCRIPTION "libifd-quelt.so, the pcsc-lite driver: every PC/SC application uses a quelt reader"
                      DEPENDS library GROUP pcsc)
  cpack_add_component_group(pcsc)
endif()
if(WIN32 AND TARGET quelt-gateway)
  cpack_add_component(gateway DISPLAY_NAME "Gateway service"
                      DESCRIPTION "quelt-gateway.exe as a Windows service on loopback, and its page in the Start menu"
                      DEPENDS library GROUP gateway)
  cpack_add_component_group(gateway)
endif()
cpack_add_component_group(library)
cpack_add_component_group(dev)
cpack_add_component_group(tools)

