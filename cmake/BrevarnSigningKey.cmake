# Reads the public signing keys named by BREVARN_SIGNING_KEY (the ".pub" form
# that "brevarn-publish keygen" writes: a line "modulus=<768 hex digits>" and a
# line "exponent=<6 hex digits>") and turns them into C++ byte lists for the
# generated header of the launcher.
#
# BREVARN_SIGNING_KEY is one file, or a list of two (current;next): a
# launcher built with both accepts lists signed by either, which is how a
# studio moves to a new key without locking out its players. Sets
# BREVARN_KEY_MODULUS_BYTES and BREVARN_KEY_EXPONENT_BYTES (the first key),
# BREVARN_NEXT_KEY_MODULUS_BYTES, BREVARN_NEXT_KEY_EXPONENT_BYTES and
# BREVARN_HAS_NEXT_KEY (true or false), and BREVARN_SIGNING_KEY_FIRST, the
# first file (which decides whether the tests that sign with the development
# key can run).

list(LENGTH BREVARN_SIGNING_KEY _brevarn_key_count)
if(_brevarn_key_count LESS 1 OR _brevarn_key_count GREATER 2)
  message(FATAL_ERROR "BREVARN_SIGNING_KEY: ${BREVARN_SIGNING_KEY} must name one .pub file, or two (current;next)")
endif()

function(_brevarn_hex_to_bytes hex out)
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# Sets <prefix>_MODULUS_BYTES and <prefix>_EXPONENT_BYTES from the .pub file `path`.
function(_brevarn_read_key path prefix)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "BREVARN_SIGNING_KEY: ${path} does not exist")
  endif()
  file(STRINGS "${path}" mod REGEX "^modulus=[0-9a-fA-F]+$")
  file(STRINGS "${path}" exp REGEX "^exponent=[0-9a-fA-F]+$")
  string(REGEX REPLACE "^modulus=" "" mod "${mod}")
  string(REGEX REPLACE "^exponent=" "" exp "${exp}")
  string(LENGTH "${mod}" mod_len)
  string(LENGTH "${exp}" exp_len)
  if(NOT mod_len EQUAL 768 OR NOT exp_len EQUAL 6)
    message(FATAL_ERROR "BREVARN_SIGNING_KEY: ${path} must hold a 384-byte modulus and a 3-byte exponent")
  endif()
  _brevarn_hex_to_bytes("${mod}" mod_bytes)
  _brevarn_hex_to_bytes("${exp}" exp_bytes)
  set(${prefix}_MODULUS_BYTES "${mod_bytes}" PARENT_SCOPE)
  set(${prefix}_EXPONENT_BYTES "${exp_bytes}" PARENT_SCOPE)
endfunction()

list(GET BREVARN_SIGNING_KEY 0 BREVARN_SIGNING_KEY_FIRST)
_brevarn_read_key("${BREVARN_SIGNING_KEY_FIRST}" BREVARN_KEY)
if(_brevarn_key_count EQUAL 2)
  list(GET BREVARN_SIGNING_KEY 1 _brevarn_next_key)
  _brevarn_read_key("${_brevarn_next_key}" BREVARN_NEXT_KEY)
  set(BREVARN_HAS_NEXT_KEY true)
else()
  # The header still declares the arrays; nothing reads them.
  set(BREVARN_NEXT_KEY_MODULUS_BYTES "0")
  set(BREVARN_NEXT_KEY_EXPONENT_BYTES "0")
  set(BREVARN_HAS_NEXT_KEY false)
endif()
set(BREVARN_UPDATE_URL "https://${BREVARN_UPDATE_HOST}/launcher/")

file(SHA256 "${CMAKE_SOURCE_DIR}/keys/dev/brevarn-dev.pub" _brevarn_dev_sha)
foreach(_brevarn_key_file IN LISTS BREVARN_SIGNING_KEY)
  file(SHA256 "${_brevarn_key_file}" _brevarn_key_sha)
  if(_brevarn_key_sha STREQUAL _brevarn_dev_sha AND CMAKE_BUILD_TYPE STREQUAL "Release")
    message(WARNING
      "\n*****************************************************************\n"
      "  RELEASE BUILD WITH THE DEVELOPMENT SIGNING KEY.\n"
      "  Its private half is in the repository: anyone can sign update\n"
      "  lists that this launcher accepts. Set BREVARN_SIGNING_KEY to the\n"
      "  public half of the production key before shipping.\n"
      "*****************************************************************")
  endif()
endforeach()
