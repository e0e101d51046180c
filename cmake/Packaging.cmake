# Installation and packages. Components: library (the shared library; on Windows the DLL, in bin), dev (the
# header, the link-time library or import library, the CMake package and quelt.pc), tools (quelt, and what is
# installed without a component: quelt-sim), pcsc (the PC/SC driver and an example reader entry). The stand-in packet library (component sim) is left out.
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
if(WIN32)
  # The ZIP: the declarations for C#, Pascal and Visual Basic with their examples, and the guide as its README.
  foreach(language IN ITEMS dotnet pascal vb)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/${language} DESTINATION bindings COMPONENT dev)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/windows.md DESTINATION . RENAME README.md COMPONENT dev)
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

if(TARGET quelt-cli)
  # Relative, so that the installed tool finds the installed library under any prefix.
  set_target_properties(quelt-cli PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS quelt-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  if(TARGET quelt-sim)
    set_target_properties(quelt-sim PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(NOT WIN32)
    # Where udev reads packaged rules, under the /usr prefix of the Debian package.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/60-quelt-reader.rules DESTINATION lib/udev/rules.d
            COMPONENT tools)
  endif()
endif()

set(CPACK_PACKAGE_NAME quelt)
set(CPACK_PACKAGE_VENDOR "the quelt developers")
set(CPACK_PACKAGE_CONTACT "the quelt developers <quelt@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_COMPONENTS_ALL library dev tools Unspecified)
if(TARGET ifd-quelt)
  list(APPEND CPACK_COMPONENTS_ALL pcsc)
endif()
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libquelt${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquelt-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libquelt${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quelt-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libquelt${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PCSC_PACKAGE_NAME libifd-quelt)
set(CPACK_DEBIAN_PCSC_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PCSC_PACKAGE_DEPENDS "libquelt${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PCSC_PACKAGE_RECOMMENDS pcscd)
set(CPACK_DEBIAN_PCSC_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})  # libquelt.so.1 is not installed yet
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)  # the Windows ZIP: one archive with everything
set(CPACK_STRIP_FILES ON)  # packages carry no symbol tables: quelt.exe is a third of its size without them
include(CPack)
cpack_add_component(library DISPLAY_NAME "libquelt" DESCRIPTION "The shared library" GROUP library)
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
cpack_add_component_group(library)
cpack_add_component_group(dev)
cpack_add_component_group(tools)
