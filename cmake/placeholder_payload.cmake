# A stand-in payload with the top-level entries of the real one and
# placeholder content, written below OUTPUT/data/linux_amd64. Files are only
# rewritten when their content differs, so an unchanged stand-in does not
# cause repacking.
#
#   cmake -DOUTPUT=<folder> -P placeholder_payload.cmake
cmake_minimum_required(VERSION 3.25)

set(root "${OUTPUT}/data/linux_amd64")
function(put name content)
  set(path "${root}/${name}")
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

put(marlod "placeholder for the database daemon\n")
put(marlod.toml "# placeholder for the database daemon's configuration\n")
put(qv6-webrest "placeholder for the Web/REST server\n")
put(qv6-wrk "placeholder for the worker\n")
put(qvseula.pdf "placeholder for the licence agreement\n")
foreach(webroot admin setup superadmin webclient)
  put("roots/${webroot}/index.html" "<!doctype html><title>${webroot}</title>\n")
endforeach()
put(templates/notification.html "<!doctype html><title>notification</title>\n")
put(templates/notification.txt "note\n")
