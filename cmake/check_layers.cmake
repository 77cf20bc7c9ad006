# Checks that every include between the project's folders runs downward:
# each folder names the folders whose headers it may include, and a quoted
# include of a header that lives in any other folder fails the check.
# Run as a test: cmake -DROOT=<source dir> -P cmake/check_layers.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P check_layers.cmake")
endif()

# folder | folders it may include from (beside itself and include/)
set(LAYERS
  "codec|"
  "transport|codec"
  "core|transport codec"
  "mgmt|core transport codec"
  "datamover|transport codec"
  "diag|mgmt core transport codec"
  "plugin/server|mgmt datamover core transport codec"
  "plugin/image|plugin/server mgmt datamover core transport codec"
  "plugin|plugin/image plugin/server mgmt datamover core transport codec"
  "sim|transport codec"
  "tools/stsctl|diag")

# Where each header lives (sub-folders such as platform/posix count as their folder).
set(folders "")
foreach(row IN LISTS LAYERS)
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 dir)
  if(NOT IS_DIRECTORY "${ROOT}/${dir}")
    continue()
  endif()
  list(APPEND folders "${dir}")
  if(dir STREQUAL "plugin")
    file(GLOB headers "${ROOT}/${dir}/*.h")
  else()
    file(GLOB_RECURSE headers "${ROOT}/${dir}/*.h")
  endif()
  foreach(h IN LISTS headers)
    get_filename_component(name "${h}" NAME)
    string(MAKE_C_IDENTIFIER "${name}" key)
    set(home_${key} "${dir}")
  endforeach()
endforeach()

set(problems 0)
foreach(row IN LISTS LAYERS)
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 dir)
  list(LENGTH parts n)
  set(allowed "")
  if(n GREATER 1)
    list(GET parts 1 allowed_text)
    separate_arguments(allowed UNIX_COMMAND "${allowed_text}")
  endif()
  if(NOT IS_DIRECTORY "${ROOT}/${dir}")
    continue()
  endif()
  if(dir STREQUAL "plugin")
    file(GLOB sources "${ROOT}/${dir}/*.h" "${ROOT}/${dir}/*.cpp")
  else()
    file(GLOB_RECURSE sources "${ROOT}/${dir}/*.h" "${ROOT}/${dir}/*.cpp")
  endif()
  foreach(src IN LISTS sources)
    file(STRINGS "${src}" lines REGEX "^#include \"[^\"]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" inc "${line}")
      get_filename_component(name "${inc}" NAME)
      string(MAKE_C_IDENTIFIER "${name}" key)
      if(NOT DEFINED home_${key})
        continue()
      endif()
      set(home "${home_${key}}")
      if(home STREQUAL dir)
        continue()
      endif()
      list(FIND allowed "${home}" found)
      if(found EQUAL -1)
        file(RELATIVE_PATH rel "${ROOT}" "${src}")
        message(SEND_ERROR "${rel}: includes ${inc} of ${home}/, which ${dir}/ may not use")
        math(EXPR problems "${problems} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(problems GREATER 0)
  message(FATAL_ERROR "${problems} include(s) against the layers")
endif()
message(STATUS "layers: every include between ${folders} runs downward")
