# Reads config/app.json at configure time and writes the constants the
# generated application context is built from.
set(_cfg_file ${CMAKE_SOURCE_DIR}/config/app.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_cfg_file})
file(READ ${_cfg_file} _cfg)

string(JSON WENDREL_PRODUCT_NAME GET "${_cfg}" productName)
string(JSON WENDREL_VERSION GET "${_cfg}" version)
string(JSON WENDREL_IDENTIFIER GET "${_cfg}" identifier)
if(NOT WENDREL_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "config/app.json: version '${WENDREL_VERSION}' is not a semantic version")
endif()

string(JSON WENDREL_WINDOWS GET "${_cfg}" app windows)
string(JSON _plugins GET "${_cfg}" plugins)

# The feed and its key are the publisher's, set per build.
if(WENDREL_UPDATE_ENDPOINT)
  if(NOT WENDREL_UPDATE_ENDPOINT MATCHES "^https://")
    message(FATAL_ERROR "WENDREL_UPDATE_ENDPOINT must be an https address")
  endif()
  string(JSON _plugins SET "${_plugins}" updater endpoints "[\"${WENDREL_UPDATE_ENDPOINT}\"]")
endif()
if(WENDREL_UPDATE_PUBKEY)
  string(LENGTH "${WENDREL_UPDATE_PUBKEY}" _len)
  if(NOT _len EQUAL 152 OR NOT WENDREL_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "WENDREL_UPDATE_PUBKEY must be the 152-character base64 of a minisign public key file")
  endif()
  string(JSON _plugins SET "${_plugins}" updater pubkey "\"${WENDREL_UPDATE_PUBKEY}\"")
endif()
set(WENDREL_PLUGINS_JSON "${_plugins}")

configure_file(${CMAKE_SOURCE_DIR}/src/app_config.h.in ${CMAKE_BINARY_DIR}/generated/app_config.h @ONLY)
