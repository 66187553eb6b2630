# The finished program: the linked executable (qv6-setup.elf) with the
# payload archive appended (qv6-setup), then signed (qv6-setup.sig).
#
# The target qv6-setup links the bare program as qv6-setup.elf; a step after
# the link appends the payload and signs. The link, and with it the packing,
# runs again whenever the program, the payload (through the manifest, a list
# of every payload entry with its size and time, rewritten only when it
# changes) or the signing key changes, and when qv6-setup or its signature
# is missing.

set(QV6_PAYLOAD_DIR "${CMAKE_BINARY_DIR}/demo-payload" CACHE PATH
    "Folder whose data/linux_amd64 sub-folder is the payload tree")
set(QV6_SIGNING_KEY "" CACHE FILEPATH
    "Ed25519 private key (PEM) that signs the finished program; the built-in public key is derived from it")
set(QV6_PUBLIC_KEY "" CACHE STRING
    "Built-in Ed25519 public key as 44-character base64; without QV6_SIGNING_KEY the build is unsigned")

set(QV6_KEY_ROTATIONS "" CACHE FILEPATH
    "Rotation statements (lines made by qv6-rotate) that hand installed hosts' trust to the signing key")
option(QV6_PAYLOAD_STORED "Keep every payload entry stored (no Zstandard compression)" OFF)
find_program(QV6_OPENSSL openssl REQUIRED)

include("${CMAKE_CURRENT_LIST_DIR}/qv6_keys.cmake")

set(qv6_signing_key "")
if(QV6_SIGNING_KEY)
  get_filename_component(qv6_signing_key "${QV6_SIGNING_KEY}" ABSOLUTE)
elseif(NOT QV6_PUBLIC_KEY)
  # Neither key given: a development key pair of this build folder.
  set(qv6_signing_key "${CMAKE_BINARY_DIR}/signing/dev-ed25519.pem")
  if(NOT EXISTS "${qv6_signing_key}")
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/signing")
    execute_process(COMMAND "${QV6_OPENSSL}" genpkey -algorithm ed25519 -out "${qv6_signing_key}"
                    RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR "cannot make the development signing key ${qv6_signing_key}")
    endif()
    file(CHMOD "${qv6_signing_key}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  message(STATUS "qv6-setup is signed with the development key ${qv6_signing_key}")
endif()

if(qv6_signing_key)
  qv6_public_key_of("${QV6_OPENSSL}" "${qv6_signing_key}" QV6_BUILTIN_PUBLIC_KEY)
  if(QV6_PUBLIC_KEY AND NOT QV6_PUBLIC_KEY STREQUAL QV6_BUILTIN_PUBLIC_KEY)
    message(FATAL_ERROR
      "QV6_PUBLIC_KEY does not belong to QV6_SIGNING_KEY (its public key is ${QV6_BUILTIN_PUBLIC_KEY})")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${qv6_signing_key}")
else()
  string(LENGTH "${QV6_PUBLIC_KEY}" length)
  if(NOT length EQUAL 44 OR NOT QV6_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "QV6_PUBLIC_KEY must be the standard base64 of a 32-byte Ed25519 public key (44 characters)")
  endif()
  set(QV6_BUILTIN_PUBLIC_KEY "${QV6_PUBLIC_KEY}")
  message(STATUS "qv6-setup is built unsigned (no qv6-setup.sig): it must be signed elsewhere")
endif()

configure_file("${CMAKE_CURRENT_LIST_DIR}/qv6_public_key.h.in" "${CMAKE_BINARY_DIR}/generated/qv6_public_key.h" @ONLY)
target_include_directories(qv6_verify PRIVATE "${CMAKE_BINARY_DIR}/generated")

set(qv6_manifest "${CMAKE_BINARY_DIR}/payload.manifest")
set(qv6_images "${CMAKE_BINARY_DIR}/qv6-setup")
if(qv6_signing_key)
  list(APPEND qv6_images "${CMAKE_BINARY_DIR}/qv6-setup.sig")
endif()
add_custom_target(qv6_payload_manifest
  COMMAND "${CMAKE_COMMAND}" "-DPAYLOAD_DIR=${QV6_PAYLOAD_DIR}" "-DOUTPUT=${qv6_manifest}" "-DIMAGES=${qv6_images}"
          -P "${CMAKE_CURRENT_LIST_DIR}/payload_manifest.cmake"
  BYPRODUCTS "${qv6_manifest}"
  VERBATIM)
get_filename_component(qv6_payload_dir "${QV6_PAYLOAD_DIR}" ABSOLUTE)
if(qv6_payload_dir STREQUAL "${CMAKE_BINARY_DIR}/demo-payload")
  add_dependencies(qv6_payload_manifest qv6_demo_payload)
endif()

set_target_properties(qv6-setup PROPERTIES OUTPUT_NAME qv6-setup.elf)
# Sanitizer reports need the symbols in the running program; every other
# build ships it stripped.
set(qv6_objcopy "")
if(NOT QV6_SANITIZE)
  find_program(QV6_OBJCOPY objcopy REQUIRED)
  set(qv6_objcopy "${QV6_OBJCOPY}")
endif()
set(qv6_pack_options "")
if(QV6_PAYLOAD_STORED)
  set(qv6_pack_options "--stored")
endif()
# The packing options are part of what the finished file depends on.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/payload.options" CONTENT "${qv6_pack_options} --version ${QV6_VERSION}\n")
add_dependencies(qv6-setup qv6-pack)
set_property(TARGET qv6-setup APPEND PROPERTY LINK_DEPENDS
             "${qv6_manifest}" "${CMAKE_CURRENT_LIST_DIR}/pack_setup.cmake" ${qv6_signing_key} ${QV6_KEY_ROTATIONS}
             "${CMAKE_BINARY_DIR}/payload.options" "$<TARGET_FILE:qv6-pack>")
set_property(TARGET qv6-setup APPEND PROPERTY ADDITIONAL_CLEAN_FILES
             "${CMAKE_BINARY_DIR}/qv6-setup" "${CMAKE_BINARY_DIR}/qv6-setup.sig")
add_dependencies(qv6-setup qv6_payload_manifest)
add_custom_command(TARGET qv6-setup POST_BUILD
  COMMAND "${CMAKE_COMMAND}"
          "-DPROGRAM=$<TARGET_FILE:qv6-setup>" "-DPAYLOAD_DIR=${qv6_payload_dir}" "-DMANIFEST=${qv6_manifest}"
          "-DOUTPUT=${CMAKE_BINARY_DIR}/qv6-setup" "-DPACKER=$<TARGET_FILE:qv6-pack>"
          "-DPACK_OPTIONS=${qv6_pack_options}" "-DVERSION=${QV6_VERSION}" "-DOPENSSL=${QV6_OPENSSL}"
          "-DSIGNING_KEY=${qv6_signing_key}" "-DPUBLIC_KEY=${QV6_BUILTIN_PUBLIC_KEY}"
          "-DROTATIONS=${QV6_KEY_ROTATIONS}" "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}" "-DOBJCOPY=${qv6_objcopy}"
          -P "${CMAKE_CURRENT_LIST_DIR}/pack_setup.cmake"
  COMMENT "Packing the payload into qv6-setup"
  VERBATIM)
