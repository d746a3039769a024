# Reads BREVARN_EXTRA_CA_FILE, a staging build's own certificate authority (a
# PEM file), into BREVARN_EXTRA_CA_PEM for the generated header of the update
# library: a launcher built with it trusts that authority in addition to the
# system's store, so that a studio can test its staging server with a real
# launcher. Empty (the default) leaves the launcher trusting the system alone.

set(BREVARN_EXTRA_CA_PEM "")
if(BREVARN_EXTRA_CA_FILE)
  if(NOT EXISTS "${BREVARN_EXTRA_CA_FILE}")
    message(FATAL_ERROR "BREVARN_EXTRA_CA_FILE: ${BREVARN_EXTRA_CA_FILE} does not exist")
  endif()
  file(READ "${BREVARN_EXTRA_CA_FILE}" BREVARN_EXTRA_CA_PEM)
  if(NOT BREVARN_EXTRA_CA_PEM MATCHES "-----BEGIN CERTIFICATE-----" OR BREVARN_EXTRA_CA_PEM MATCHES "\\)brevarn-ca")
    message(FATAL_ERROR "BREVARN_EXTRA_CA_FILE: ${BREVARN_EXTRA_CA_FILE} holds no PEM certificate")
  endif()
  # A changed authority file configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BREVARN_EXTRA_CA_FILE}")
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    message(WARNING
      "\n*****************************************************************\n"
      "  RELEASE BUILD THAT TRUSTS AN EXTRA CERTIFICATE AUTHORITY:\n"
      "  ${BREVARN_EXTRA_CA_FILE}\n"
      "  Whoever holds that authority's key can pose as the update\n"
      "  server to this launcher. Build players' launchers with\n"
      "  BREVARN_EXTRA_CA_FILE empty; keep it for staging builds.\n"
      "*****************************************************************")
  endif()
endif()
