# The spectral sky model's tables are third-party data and never part of the source tree:
# KIVREL_SKY_DATA names the text file they come from, by default the one in the shared data
# folder beside the checkout where that exists. Without it the library builds with no tables
# and the physical sky renders black. The environment variable of the same name, when it is
# set, wins over the cache (empty: build without the tables), so that the scripts, which
# configure with no arguments, can be told either way.
set(_ki_sky_default "")
foreach(_dir ${PROJECT_SOURCE_DIR}/../shared/data/sky ${PROJECT_SOURCE_DIR}/../../shared/data/sky)
  file(GLOB _found ${_dir}/*.txt)
  if(_found AND NOT _ki_sky_default)
    list(GET _found 0 _ki_sky_default)
    get_filename_component(_ki_sky_default ${_ki_sky_default} ABSOLUTE)
  endif()
endforeach()
set(KIVREL_SKY_DATA "${_ki_sky_default}" CACHE FILEPATH "text file of the spectral sky model's tables")
if(DEFINED ENV{KIVREL_SKY_DATA})
  set(KIVREL_SKY_DATA "$ENV{KIVREL_SKY_DATA}" CACHE FILEPATH "text file of the spectral sky model's tables" FORCE)
endif()

if(KIVREL_SKY_DATA)
  set(KI_SKY_SOURCE ${CMAKE_BINARY_DIR}/generated/sky_tables.cpp)
  if(NOT EXISTS ${KIVREL_SKY_DATA})
    message(FATAL_ERROR "KIVREL_SKY_DATA names ${KIVREL_SKY_DATA}, which does not exist")
  endif()
  message(STATUS "Sky tables from ${KIVREL_SKY_DATA}")
  add_executable(ki_sky_tables_gen tools/sky_tables_gen.cpp)
  add_custom_command(OUTPUT ${KI_SKY_SOURCE}
    COMMAND ki_sky_tables_gen ${KIVREL_SKY_DATA} ${KI_SKY_SOURCE}
    DEPENDS ki_sky_tables_gen ${KIVREL_SKY_DATA}
    COMMENT "Importing the sky tables" VERBATIM)
else()
  message(STATUS "Sky tables: none (set KIVREL_SKY_DATA to the data file to build them in)")
  set(KI_SKY_SOURCE ${CMAKE_BINARY_DIR}/generated/sky_tables_none.cpp)
  file(WRITE ${KI_SKY_SOURCE}.in [=[
// Generated at configure time: this build has no sky tables.
#include "shaders/sky_model.h"

namespace kivrel {
const SkyTables* SkyModelTables() { return nullptr; }
const char* SkyModelMissing() {
  return "the library was built without the sky tables (configure with KIVREL_SKY_DATA naming the data file)";
}
}  // namespace kivrel
]=])
  configure_file(${KI_SKY_SOURCE}.in ${KI_SKY_SOURCE} COPYONLY)
endif()
