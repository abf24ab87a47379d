# The layers of the source tree, lowest first. A file belongs to the first layer whose
# pattern (a regular expression over its path from the source root) matches it, in the order
# of QEL_LAYER_MATCH_ORDER; it may include the headers of its own layer and of the layers its
# layer names in QEL_LAYER_<layer>_USES, nothing else. The build makes one object library of
# each layer of libqel (QEL_LIBRARY_LAYERS) and links each to the layers it uses; the check in
# cmake/CheckLayers.cmake reads the same table. Tests, benchmarks and fuzz targets may include
# anything.

set(QEL_LIBRARY_LAYERS platform wire runtime types graphics library)
# graphics comes before types: its files live in type/ beside the plain value types.
set(QEL_LAYER_MATCH_ORDER platform wire runtime graphics types library program tools)

# The host, heap, log, dispatch, GL context and pools, and shared-memory surfaces.
set(QEL_LAYER_platform_PATTERN "^platform/")
set(QEL_LAYER_platform_USES "")
# The runner link's wire framing and the decoding of control requests.
set(QEL_LAYER_wire_PATTERN "^base/")
set(QEL_LAYER_wire_USES platform)
# The composition runtime. It reaches value types only by name, at run time.
set(QEL_LAYER_runtime_PATTERN "^runtime/")
set(QEL_LAYER_runtime_USES platform wire)
# The plain value types and their lists.
set(QEL_LAYER_types_PATTERN "^type/")
set(QEL_LAYER_types_USES platform)
# Images, shaders and meshes, with the lists of the image enumerations.
set(QEL_LAYER_graphics_PATTERN "^type/(QelImage|QelShader|QelMesh|QelPointerForm)|^type/list/QelList_QelImage")
set(QEL_LAYER_graphics_USES platform types)
# The renderer, blur, colour mapping and the image operations that render.
set(QEL_LAYER_library_PATTERN "^library/")
set(QEL_LAYER_library_USES platform types graphics)
# The program: the compiled composition and its node classes (not part of libqel).
set(QEL_LAYER_program_PATTERN "^(composition|node)/")
set(QEL_LAYER_program_USES platform wire runtime types graphics library)
# The runner client: its own framing of the wire, the log and the surface receiver only.
set(QEL_LAYER_tools_PATTERN "^tools/")
set(QEL_LAYER_tools_USES platform wire)

# The layer of a file (a path from the source root), or "" when it belongs to none.
function(qel_layer_of path out)
  foreach(layer ${QEL_LAYER_MATCH_ORDER})
    if(path MATCHES "${QEL_LAYER_${layer}_PATTERN}")
      set(${out} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()
