# Read by cpack when it runs (CPACK_PROJECT_CONFIG_FILE). The Debian generator puts the project's summary before
# every package's description unless the summary is its default: with the default, each package's synopsis is the
# first line of its own description.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
