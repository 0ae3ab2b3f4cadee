# Fails when a source or header of the engine includes a header of a layer
# that its own layer may not use (cmake/layers.cmake), so that an include
# that climbs up the stack breaks the build instead of tying the layers
# together unnoticed. All layers share one include root, so the compiler
# alone would not notice.
#
#   cmake -DZENTHARO_SOURCE_DIR=<root> [-DZENTHARO_STAMP=<file>]
#         -P cmake/check_layers.cmake
#
# Tests (*_test.cc) are not checked: they link the whole engine and the test
# helpers. Writes ZENTHARO_STAMP when every include is allowed.
cmake_minimum_required(VERSION 3.18)

if(NOT ZENTHARO_SOURCE_DIR)
  message(FATAL_ERROR "check_layers.cmake: set ZENTHARO_SOURCE_DIR")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

file(GLOB_RECURSE files RELATIVE ${ZENTHARO_SOURCE_DIR}
     ${ZENTHARO_SOURCE_DIR}/core/*.h ${ZENTHARO_SOURCE_DIR}/core/*.cc
     ${ZENTHARO_SOURCE_DIR}/libraries/*.h ${ZENTHARO_SOURCE_DIR}/libraries/*.cc)
list(FILTER files EXCLUDE REGEX "_test\\.cc$")
list(SORT files)

set(violations "")
foreach(file ${files})
  zentharo_layer_of(${file} layer)
  if(layer STREQUAL "")
    continue()
  endif()
  set(allowed ${layer} ${ZENTHARO_LAYER_USES_${layer}})
  file(STRINGS ${ZENTHARO_SOURCE_DIR}/${file} includes
       REGEX "^[ \t]*#[ \t]*include[ \t]*\"(core|libraries)/[^\"]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
    zentharo_layer_of(${header} header_layer)
    if(header_layer STREQUAL "")
      continue()
    endif()
    list(FIND allowed ${header_layer} found)
    if(found EQUAL -1)
      string(APPEND violations
             "\n  ${file} (layer ${layer}) includes ${header} "
             "(layer ${header_layer})")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "includes that climb to a higher layer "
          "(cmake/layers.cmake says which layer may use which):${violations}")
endif()
if(ZENTHARO_STAMP)
  file(TOUCH ${ZENTHARO_STAMP})
endif()
