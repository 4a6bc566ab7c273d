# Fails when a file below product/server/ (other than core/ and main.cpp) or
# below product/drivers/ includes a header of the server core.
#   cmake -DSOURCE_DIR=<source tree> -P CheckLayers.cmake
file(GLOB_RECURSE sources
    ${SOURCE_DIR}/product/server/*.cpp ${SOURCE_DIR}/product/server/*.h
    ${SOURCE_DIR}/product/drivers/*.cpp ${SOURCE_DIR}/product/drivers/*.h
    ${SOURCE_DIR}/product/drivers/*.c)
set(offenders)
foreach(path IN LISTS sources)
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${path})
    if(rel MATCHES "^product/server/core/" OR rel STREQUAL "product/server/main.cpp")
        continue()
    endif()
    file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"core/")
    foreach(line IN LISTS lines)
        list(APPEND offenders "${rel}: ${line}")
    endforeach()
endforeach()
if(offenders)
    list(JOIN offenders "\n  " text)
    message(FATAL_ERROR "server core headers included outside core/:\n  ${text}")
endif()
