# z7_header_check(): with Z7_HEADER_CHECK, an object library that compiles every header of the
# project on its own (twice in a row, so that a second inclusion is harmless too). The batched
# sources of Z7_UNITY_BUILD include many headers in one compile, so a header that leans on an
# include it does not make itself builds there by luck; here it fails. The headers compile with
# the usage requirements of every library of the project, and only those of this platform.
function(z7_header_check)
  if(NOT Z7_HEADER_CHECK)
    return()
  endif()
  z7_project_targets(libraries "^(STATIC_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY)$")

  file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/lib/*.h ${PROJECT_SOURCE_DIR}/tools/*.h ${PROJECT_SOURCE_DIR}/test/*.h
       ${PROJECT_SOURCE_DIR}/main/*.h ${PROJECT_SOURCE_DIR}/commonlib/*.h)
  if(Z7_PLATFORM STREQUAL "windows")
    list(FILTER headers EXCLUDE REGEX "_linux\\.h$")
  else()
    list(FILTER headers EXCLUDE REGEX "(_windows|/win32|/posix_on_windows)\\.h$")
  endif()
  set(sources)
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER "${header}" name)
    set(source ${PROJECT_BINARY_DIR}/header_check/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n#include \"${header}\"\n" @ONLY)
    list(APPEND sources ${source})
  endforeach()
  add_library(z7_header_check OBJECT ${sources})
  set_target_properties(z7_header_check PROPERTIES UNITY_BUILD OFF)
  target_include_directories(z7_header_check PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(z7_header_check PRIVATE ${libraries})
endfunction()
