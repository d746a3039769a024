# Reads the public signing key named by BREVARN_SIGNING_KEY (the ".pub" form that
# "brevarn-publish keygen" writes: a line "modulus=<768 hex digits>" and a line
# "exponent=<6 hex digits>") and turns it into C++ byte lists for the generated
# header of the launcher.

if(NOT EXISTS "${BREVARN_SIGNING_KEY}")
  message(FATAL_ERROR "BREVARN_SIGNING_KEY: ${BREVARN_SIGNING_KEY} does not exist")
endif()
file(STRINGS "${BREVARN_SIGNING_KEY}" _brevarn_mod REGEX "^modulus=[0-9a-fA-F]+$")
file(STRINGS "${BREVARN_SIGNING_KEY}" _brevarn_exp REGEX "^exponent=[0-9a-fA-F]+$")
string(REGEX REPLACE "^modulus=" "" _brevarn_mod "${_brevarn_mod}")
string(REGEX REPLACE "^exponent=" "" _brevarn_exp "${_brevarn_exp}")
string(LENGTH "${_brevarn_mod}" _brevarn_mod_len)
string(LENGTH "${_brevarn_exp}" _brevarn_exp_len)
if(NOT _brevarn_mod_len EQUAL 768 OR NOT _brevarn_exp_len EQUAL 6)
  message(FATAL_ERROR "BREVARN_SIGNING_KEY: ${BREVARN_SIGNING_KEY} must hold a 384-byte modulus and a 3-byte exponent")
endif()

function(_brevarn_hex_to_bytes hex out)
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()
_brevarn_hex_to_bytes("${_brevarn_mod}" BREVARN_KEY_MODULUS_BYTES)
_brevarn_hex_to_bytes("${_brevarn_exp}" BREVARN_KEY_EXPONENT_BYTES)
set(BREVARN_UPDATE_URL "https://${BREVARN_UPDATE_HOST}/launcher/")

file(SHA256 "${BREVARN_SIGNING_KEY}" _brevarn_key_sha)
file(SHA256 "${CMAKE_SOURCE_DIR}/keys/dev/brevarn-dev.pub" _brevarn_dev_sha)
if(_brevarn_key_sha STREQUAL _brevarn_dev_sha AND CMAKE_BUILD_TYPE STREQUAL "Release")
  message(WARNING
    "\n*****************************************************************\n"
    "  RELEASE BUILD WITH THE DEVELOPMENT SIGNING KEY.\n"
    "  Its private half is in the repository: anyone can sign update\n"
    "  lists that this launcher accepts. Set BREVARN_SIGNING_KEY to the\n"
    "  public half of the production key before shipping.\n"
    "*****************************************************************")
endif()
