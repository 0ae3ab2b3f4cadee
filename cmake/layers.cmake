# The engine's layers, from the bottom up, and which directory holds which.
# Included by the root CMakeLists.txt (one library per layer) and by
# cmake/check_layers.cmake (no file includes a header of a layer it may not
# use), so both read the same table.
#
# A layer may include its own headers and those of the layers it lists under
# ZENTHARO_LAYER_USES_<layer>, which are exactly the libraries it links; a
# layer's list holds every layer below it, not only the nearest.

set(ZENTHARO_LAYERS
  base schemas types io transforms detection recognition classification
  tracking visual_tracker online frontend)

set(ZENTHARO_LAYER_USES_base "")
set(ZENTHARO_LAYER_USES_schemas "")
set(ZENTHARO_LAYER_USES_types base schemas)
set(ZENTHARO_LAYER_USES_io base schemas types)
set(ZENTHARO_LAYER_USES_transforms base schemas types io)
set(ZENTHARO_LAYER_USES_detection base schemas types io transforms)
set(ZENTHARO_LAYER_USES_recognition
  base schemas types io transforms detection)
set(ZENTHARO_LAYER_USES_classification
  base schemas types io transforms detection)
set(ZENTHARO_LAYER_USES_tracking
  base schemas types io transforms detection recognition)
set(ZENTHARO_LAYER_USES_visual_tracker
  base schemas types io transforms detection recognition tracking)
set(ZENTHARO_LAYER_USES_online
  base schemas types io transforms detection recognition classification
  tracking visual_tracker)
set(ZENTHARO_LAYER_USES_frontend
  base schemas types io transforms detection recognition classification
  tracking visual_tracker online)

# The layer of a source or header, from its path relative to the source
# root; the first rule that matches decides, so the narrower rules come
# first. Generated protocol-buffer code (*.pb.h, *.pb.cc) is the schemas
# layer wherever its .proto lies.
set(ZENTHARO_LAYER_RULES
  "\\.pb\\.(h|cc)$" schemas
  "^core/general/drovane_support/log\\.(h|cc)$" base
  "^core/general/[^/]+$" base
  "^core/general/" io
  "^core/types/compressed_image\\.(h|cc)$" io
  "^core/types/" types
  "^core/(image_transformation|simd)/" transforms
  "^core/recognition/recognition_template\\.(h|cc)$" detection
  "^core/detection/threaded/" online
  "^core/(quantization|detection)/" detection
  "^core/recognition/" recognition
  "^core/classification/" classification
  "^core/tracking/" tracking
  "^core/visual_tracker/" visual_tracker
  "^libraries/ZentharoLibrary/jni/" frontend)

# Sets `out` to the layer of `path` (relative to the source root), or to the
# empty string when no rule names it.
function(zentharo_layer_of path out)
  set(rules ${ZENTHARO_LAYER_RULES})
  list(LENGTH rules count)
  set(i 0)
  while(i LESS count)
    list(GET rules ${i} pattern)
    math(EXPR next "${i} + 1")
    list(GET rules ${next} layer)
    if(path MATCHES "${pattern}")
      set(${out} ${layer} PARENT_SCOPE)
      return()
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()
