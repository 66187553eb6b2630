# Appends the payload to the program as a ZIP archive whose offsets count
# from the start of the file, then signs the result.
#
#   cmake -DPROGRAM=<linked program> -DPAYLOAD_DIR=<folder> -DMANIFEST=<file>
#         -DOUTPUT=<finished program> -DPACKER=<qv6-pack> -DPACK_OPTIONS=<--stored or empty>
#         [-DVERSION=<product version of the payload manifest; default: the packer's own>]
#         [-DOBJCOPY=<objcopy: the program is packed without its symbols>]
#         -DOPENSSL=<openssl> -DSIGNING_KEY=<PEM or empty for an unsigned build>
#         [-DPUBLIC_KEY=<base64 public key of an unsigned build, signed elsewhere>]
#         [-DROTATIONS=<file of rotation statements made by qv6-rotate>]
#         [-DTRUST=OFF: a program without a trust block, its key left as it is]
#         [-DSOURCE_DIR=<source tree>] -P pack_setup.cmake
#
# The packer (tools/qv6_pack.cpp) writes every entry of the manifest in its
# byte order (a folder only when it is empty: the others follow from the
# paths below them), each file Zstandard-compressed
# (ZIP method 93; one frame, or frames and a seek table for a large file) or
# stored when compression saves less than 5 % (or everything stored with
# --stored), ZIP64 records where needed, and last the payload manifest
# "manifest.json" (archive/payload_manifest.h).
#
# Two builds of the same inputs give the same bytes: every entry carries one
# time, SOURCE_DATE_EPOCH when it is set, else the time of the last commit of
# SOURCE_DIR, else 1980-01-01 00:00 UTC (the earliest time a ZIP entry holds).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/qv6_keys.cmake")

set(work "${OUTPUT}.pack")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a whole number of seconds, not \"${epoch}\"")
  endif()
else()
  set(epoch "")
  if(SOURCE_DIR)
    execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct OUTPUT_VARIABLE epoch
                    RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc)
      set(epoch "")
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    set(epoch 315532800)
  endif()
endif()

execute_process(COMMAND cut -f1 "${MANIFEST}" OUTPUT_VARIABLE names RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "cannot read the payload manifest ${MANIFEST}")
endif()
file(WRITE "${work}/names.list" "data\n${names}")
set(version_options "")
if(VERSION)
  set(version_options --version "${VERSION}")
endif()
# The shipped program carries no symbol table (160 KB of the 1 MB program);
# the linked file keeps it and serves as the symbol file of a core dump,
# as both share one build ID.
set(program "${PROGRAM}")
if(OBJCOPY)
  set(program "${work}/program")
  run("objcopy" "${OBJCOPY}" --strip-all "${PROGRAM}" "${program}")
endif()
# The program carries the key that checks it and the release's rotation
# statements in its trust block (verify/key_trust.h): the public key of the
# signing key, or for a build signed elsewhere the public key it was given.
set(trust_options "")
if(SIGNING_KEY)
  qv6_public_key_of("${OPENSSL}" "${SIGNING_KEY}" public_key)
else()
  set(public_key "${PUBLIC_KEY}")
endif()
if(NOT DEFINED TRUST)
  set(TRUST ON)
endif()
if(public_key AND TRUST)
  set(rotations "")
  if(ROTATIONS)
    file(READ "${ROTATIONS}" rotations)
  endif()
  file(WRITE "${work}/trust.txt" "key ${public_key}\n${rotations}")
  set(trust_options --trust "${work}/trust.txt")
endif()
run("qv6-pack" "${PACKER}" "${program}" "${PAYLOAD_DIR}" "${work}/names.list" "${work}/image.tmp" --time "${epoch}"
    ${PACK_OPTIONS} ${version_options} ${trust_options})
file(CHMOD "${work}/image.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)

if(SIGNING_KEY)
  # Pure Ed25519 over the SHA-512 digest of the finished file.
  run("openssl dgst" "${OPENSSL}" dgst -sha512 -binary -out "${work}/digest" "${work}/image.tmp")
  run("openssl pkeyutl" "${OPENSSL}" pkeyutl -sign -inkey "${SIGNING_KEY}" -rawin -in "${work}/digest"
      -out "${work}/sig.tmp")
  file(SIZE "${work}/sig.tmp" size)
  if(NOT size EQUAL 64)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "the signature has ${size} bytes, not 64")
  endif()
  file(RENAME "${work}/image.tmp" "${OUTPUT}")
  file(RENAME "${work}/sig.tmp" "${OUTPUT}.sig")
else()
  file(RENAME "${work}/image.tmp" "${OUTPUT}")
  file(REMOVE "${OUTPUT}.sig")
endif()
file(REMOVE_RECURSE "${work}")
