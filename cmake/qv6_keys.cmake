# The public key of an Ed25519 private key in PEM, as base64 of its 32 bytes.
# The SubjectPublicKeyInfo of an Ed25519 key is a fixed 12-byte prefix
# (16 base64 characters, "MCowBQYDK2VwAyEA") followed by the key.
function(qv6_public_key_of openssl pem out)
  execute_process(COMMAND "${openssl}" pkey -in "${pem}" -pubout
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  string(REGEX REPLACE "-----[A-Z ]+-----|\n" "" body "${text}")
  if(rc OR NOT body MATCHES "^MCowBQYDK2VwAyEA([A-Za-z0-9+/]+=)$")
    message(FATAL_ERROR "${pem} is not an Ed25519 private key in PEM\n${err}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
