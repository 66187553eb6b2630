# Assembles the demo payload (run with cmake -P by the qv6_demo_payload
# target): OUT/data/linux_amd64 = STATIC/data/linux_amd64 + one empty folder
# in each web root's assets + the stand-ins MARLOD, WEBREST and WRK, 0755.
foreach(var STATIC OUT MARLOD WEBREST WRK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "assemble_demo_payload: ${var} is not set")
  endif()
endforeach()

set(tree "${OUT}/data/linux_amd64")
file(REMOVE_RECURSE "${OUT}/data")
file(COPY "${STATIC}/data" DESTINATION "${OUT}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

file(GLOB roots LIST_DIRECTORIES true "${tree}/roots/*")
foreach(root IN LISTS roots)
  if(IS_DIRECTORY "${root}")
    file(MAKE_DIRECTORY "${root}/assets/empty")
  endif()
endforeach()

foreach(pair "marlod=${MARLOD}" "qv6-webrest=${WEBREST}" "qv6-wrk=${WRK}")
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 source)
  file(COPY_FILE "${source}" "${tree}/${name}")
  file(CHMOD "${tree}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
             WORLD_READ WORLD_EXECUTE)
endforeach()
