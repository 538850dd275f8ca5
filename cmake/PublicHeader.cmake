# cmake -DIN=<source header> -DOUT=<installed copy> -DNAME=<its installed name>
#       -DPUBLIC=<file listing the source names of the public headers>
#       -DPREFIX=<source name prefix>=<installed name prefix>;... -P PublicHeader.cmake
#
# Writes the copy of a public header that is installed under include/procmng/.
# In the tree headers include each other by their source names
# ("host/HlxLock.h"); installed they include "procmng/host/HlxLock.h", so each
# compiles with nothing but the include directory above procmng/. A public
# header that includes one that is not public, or a library whose headers the
# development package does not depend on, stops the build: its copy could not
# be compiled where it is installed.
cmake_minimum_required(VERSION 3.18)
file(STRINGS "${PUBLIC}" public_headers)
file(READ "${IN}" text)

string(REGEX MATCHALL "#include <(rapidjson|json|pcre|openssl|curl|grpc|grpcpp|google)[/.][^>]*>"
       foreign "${text}")
if(foreign)
  message(FATAL_ERROR "${NAME}: a public header includes ${foreign}; keep it in the sources")
endif()

string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
foreach(line IN LISTS includes)
  string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" included "${line}")
  if(NOT included IN_LIST public_headers)
    message(FATAL_ERROR "${NAME} includes \"${included}\", which is not a public header "
                        "(PROCMNG_PUBLIC_HEADERS in cmake/Install.cmake)")
  endif()
  set(installed "${included}")
  foreach(pair IN LISTS PREFIX)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(REGEX REPLACE "^${from}" "${to}" installed "${installed}")
  endforeach()
  string(REPLACE "${line}" "#include \"procmng/${installed}\"" text "${text}")
endforeach()

file(WRITE "${OUT}" "${text}")
