# The library's layers as build targets.
#
# zw_layer(NAME USES LOWER...) makes zw_NAME, an object library of the
# folder NAME/*.cpp.  Its headers are reached as "NAME/..." through a view
# of that one folder (build/layers/NAME/NAME -> NAME/), and the layer sees
# only its own view and those of the layers it uses, so an include of a
# higher layer fails to compile.  The views of lower layers come through
# USES transitively.
function(zw_view target folder)
  set(view ${CMAKE_BINARY_DIR}/layers/${folder})
  if(NOT EXISTS ${view}/${folder})
    file(MAKE_DIRECTORY ${view})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${view}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${view})
endfunction()

function(zw_layer name)
  cmake_parse_arguments(L "" "" "USES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cpp)
  add_library(zw_${name} OBJECT ${sources})
  zw_view(zw_${name} ${name})
  target_link_libraries(zw_${name} PUBLIC ${L_USES})
endfunction()
