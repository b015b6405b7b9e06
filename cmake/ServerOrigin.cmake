# What the configure step says about the sync server a build is made for. A
# released program that reaches its server over plain http sends the session
# token and every record unencrypted, so such a build is warned about; the
# loopback default stays for development and CI.
function(kelvara_server_origin_notice origin build_type out_level out_text)
  string(STRIP "${origin}" origin)
  set(level STATUS)
  set(text "Kelvara Time: building for the sync server at ${origin}")
  if(build_type MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT origin MATCHES "^https://")
    set(level WARNING)
    string(APPEND text
      " over plain http, in a ${build_type} build: sign-in tokens and activity would travel unencrypted."
      " Set KELVARA_SERVER_ORIGIN to the server's https:// origin for a build meant for users.")
  endif()
  set(${out_level} ${level} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()
