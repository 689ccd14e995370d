# Writes OUTPUT, the source that tells the programs the GNU build id of each of their modules,
# read with READELF from the module files given after "--". OUTPUT is rewritten only when an
# id changed, so that the programs relink only then.
#   cmake -DREADELF=<readelf> -DOUTPUT=<file.cpp> -P module_build_ids.cmake -- <module>...

set(modules "")
set(after_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE ${last})
  if(after_separator)
    list(APPEND modules "${CMAKE_ARGV${index}}")
  elseif(CMAKE_ARGV${index} STREQUAL "--")
    set(after_separator TRUE)
  endif()
endforeach()
if(NOT modules OR NOT READELF OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DREADELF=<readelf> -DOUTPUT=<file> -P ${CMAKE_CURRENT_LIST_FILE} -- <module>...")
endif()

set(entries "")
foreach(module IN LISTS modules)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${READELF} --notes ${module}
    OUTPUT_VARIABLE notes
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${READELF} can't read ${module}: ${errors}")
  endif()
  if(NOT notes MATCHES "Build ID: ([0-9a-f]+)")
    message(FATAL_ERROR "${module} has no GNU build id: link it with -Wl,--build-id")
  endif()
  set(build_id "${CMAKE_MATCH_1}")
  get_filename_component(name "${module}" NAME)
  string(APPEND entries "      {\"${name}\", \"${build_id}\"},\n")
endforeach()

set(text "// Made by tools/module_build_ids.cmake from the modules as they were linked.

#include \"platform/module.hpp\"

namespace mirl::platform {

std::span<const ModuleBuild> program_module_builds() {
  static constexpr ModuleBuild builds[] = {
${entries}  };
  return builds;
}

}  // namespace mirl::platform
")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
