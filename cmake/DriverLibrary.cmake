# The driver's sources and the host model built for the host, once per use: the host suite,
# the fuzz targets and the benchmarks each build them with flags of their own.
#   prdxe_driver_library(<driver> MODEL <model> [FLAGS <flags...>] [MODEL_FLAGS <flags...>]
#                        [LINK_FLAGS <flags...>] [SOURCES <more driver sources...>])
# <driver>: the driver's sources (DRIVER_SOURCES), with FLAGS and the host's section
# names (host/DriverSections.h). <model>: the host model (host/*.cpp and host/model/*.cpp
# but the main_*.cpp programs), with MODEL_FLAGS, linked with <driver>; what links <model>
# gets LINK_FLAGS.
# Both warn as the image does.
file(GLOB HOST_MODEL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/*.cpp
     ${CMAKE_SOURCE_DIR}/host/model/*.cpp)
list(FILTER HOST_MODEL_SOURCES EXCLUDE REGEX ".*/host/main_.*\\.cpp$")

function(prdxe_driver_library driver)
  cmake_parse_arguments(LIB "" "MODEL" "FLAGS;MODEL_FLAGS;LINK_FLAGS;SOURCES" ${ARGN})
  list(TRANSFORM DRIVER_SOURCES PREPEND "${CMAKE_SOURCE_DIR}/" OUTPUT_VARIABLE sources)
  list(TRANSFORM LIB_SOURCES PREPEND "${CMAKE_SOURCE_DIR}/")
  list(APPEND sources ${LIB_SOURCES})
  add_library(${driver} STATIC ${sources})
  target_compile_features(${driver} PUBLIC cxx_std_20)
  target_compile_options(${driver} PRIVATE ${EFI_WARNINGS} ${LIB_FLAGS}
                         -include ${CMAKE_SOURCE_DIR}/host/DriverSections.h)

  add_library(${LIB_MODEL} STATIC ${HOST_MODEL_SOURCES})
  target_compile_features(${LIB_MODEL} PUBLIC cxx_std_20)
  target_compile_options(${LIB_MODEL} PRIVATE ${EFI_WARNINGS} ${LIB_MODEL_FLAGS})
  target_include_directories(${LIB_MODEL} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${LIB_MODEL} PUBLIC ${driver})
  target_link_options(${LIB_MODEL} INTERFACE ${LIB_LINK_FLAGS})
endfunction()
