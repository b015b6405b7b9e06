# Run with cmake -P: which origins make the configure step warn.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ServerOrigin.cmake)

foreach(case IN ITEMS
    "http://127.0.0.1:3000|Release|WARNING"
    "http://sync.example|MinSizeRel|WARNING"
    " https://sync.example |Release|STATUS"
    "http://127.0.0.1:3000|Debug|STATUS"
    "http://127.0.0.1:3000||STATUS")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 origin)
  list(GET fields 1 build_type)
  list(GET fields 2 expected)
  kelvara_server_origin_notice("${origin}" "${build_type}" level text)
  if(NOT level STREQUAL expected)
    message(FATAL_ERROR "${origin} in a '${build_type}' build: ${level}, expected ${expected}")
  endif()
  string(STRIP "${origin}" stripped)
  if(NOT text MATCHES "building for the sync server at ${stripped}")
    message(FATAL_ERROR "the message does not name ${stripped}: ${text}")
  endif()
endforeach()
