# Lists the payload below PAYLOAD_DIR (every entry under data/linux_amd64,
# links followed as the packing follows them) with kind, size and
# modification time, one entry a line in byte order, and replaces OUTPUT only
# when the list changed, so that the program is repacked exactly when the
# payload changed. When a finished file (IMAGES: the program and its
# signature) is missing, OUTPUT is touched so that it is made again.
#
#   cmake -DPAYLOAD_DIR=<folder> -DOUTPUT=<file> [-DIMAGES=<file;...>] -P payload_manifest.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT IS_DIRECTORY "${PAYLOAD_DIR}/data/linux_amd64")
  message(FATAL_ERROR "QV6_PAYLOAD_DIR (${PAYLOAD_DIR}) has no data/linux_amd64 folder")
endif()

execute_process(COMMAND find -L data/linux_amd64 ! -type f ! -type d
                WORKING_DIRECTORY "${PAYLOAD_DIR}" OUTPUT_VARIABLE odd RESULT_VARIABLE rc)
if(rc OR odd)
  message(FATAL_ERROR "the payload may hold only files and folders; found:\n${odd}")
endif()

execute_process(COMMAND find -L data/linux_amd64 -printf "%p\t%y\t%s\t%T@\n"
                COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C sort
                WORKING_DIRECTORY "${PAYLOAD_DIR}" OUTPUT_FILE "${OUTPUT}.new" RESULTS_VARIABLE results)
if(NOT results STREQUAL "0;0")
  message(FATAL_ERROR "cannot list the payload in ${PAYLOAD_DIR} (${results})")
endif()
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
foreach(image IN LISTS IMAGES)
  if(NOT EXISTS "${image}")
    file(TOUCH "${OUTPUT}")
  endif()
endforeach()
