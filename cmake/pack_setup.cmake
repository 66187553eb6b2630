# Appends the payload to the program as a stored ZIP archive whose offsets
# count from the start of the file, then signs the result.
#
#   cmake -DPROGRAM=<linked program> -DPAYLOAD_DIR=<folder> -DMANIFEST=<file>
#         -DOUTPUT=<finished program> -DZIP=<zip> -DOPENSSL=<openssl>
#         -DSIGNING_KEY=<PEM or empty for an unsigned build> -P pack_setup.cmake
#
# Info-ZIP cannot adjust the offsets of a ZIP64 archive behind a preamble
# (zip -A), so the archive is started as a small ordinary one (the "data/"
# folder), made self-extracting-shaped with zip -A, and the rest of the
# payload is added to it: zip then writes every offset, ZIP64 records
# included when needed, counted from the start of the file. Entries are
# stored (-0), without extra attributes (-X), in the manifest's byte order,
# names taken literally (-nw).
cmake_minimum_required(VERSION 3.25)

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

file(WRITE "${work}/seed.list" "data\n")
execute_process(COMMAND cut -f1 "${MANIFEST}" OUTPUT_FILE "${work}/names.list" RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "cannot read the payload manifest ${MANIFEST}")
endif()

execute_process(COMMAND "${ZIP}" -0 -X -q -@ "${work}/seed.zip"
                WORKING_DIRECTORY "${PAYLOAD_DIR}" INPUT_FILE "${work}/seed.list" RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "zip of ${PAYLOAD_DIR}/data failed (${rc})")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${PROGRAM}" "${work}/seed.zip"
                OUTPUT_FILE "${work}/image.tmp" RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "cannot join ${PROGRAM} and the payload")
endif()
run("zip -A" "${ZIP}" -A -q "${work}/image.tmp")
execute_process(COMMAND "${ZIP}" -0 -X -nw -q -@ "${work}/image.tmp"
                WORKING_DIRECTORY "${PAYLOAD_DIR}" INPUT_FILE "${work}/names.list" RESULT_VARIABLE rc)
if(rc)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "zip of the payload in ${PAYLOAD_DIR} failed (${rc})")
endif()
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
