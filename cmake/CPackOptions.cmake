# Read by cpack when it runs (CPACK_PROJECT_CONFIG_FILE). The Debian generator puts the project's summary before
# every package's description unless the summary is its default: with the default, each package's synopsis is the
# first line of its own description.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
# The Windows installer: its own file name beside the ZIP's (quelt-1.0.0-win64-setup.exe), and the components
# each a choice of their own (the groups, one a component, are the Debian packages').
if(CPACK_GENERATOR STREQUAL "NSIS")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}-setup")
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER "${component}" component)
    unset(CPACK_COMPONENT_${component}_GROUP)
  endforeach()
endif()
