# The main program's folders depend one way: each may include the headers of the folders below
# it, never of one above. The libraries link the same way, so a wrong call fails to link; this
# check names a wrong include at configure time, before anything compiles. Tests may use any
# folder and are not checked. The check also runs alone: cmake -P duplora/layers.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  get_filename_component(PROJECT_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
endif()
set(DUPLORA_LAYERS base diskmodel copyengine copyrun app)

# The lines of the sources that include a header whose path starts as `pattern` (a regular
# expression), each named by its file, into out_var.
function(duplora_wrong_includes out_var pattern)
  set(wrong "")
  foreach(source ${ARGN})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"${pattern}")
    foreach(line ${includes})
      file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${source})
      string(STRIP "${line}" line)
      string(APPEND wrong "\n  ${name}: ${line}")
    endforeach()
  endforeach()
  set(${out_var} "${wrong}" PARENT_SCOPE)
endfunction()

function(duplora_check_layers)
  set(above ${DUPLORA_LAYERS})
  set(wrong "")
  foreach(layer ${DUPLORA_LAYERS})
    list(REMOVE_AT above 0)
    if(NOT above)
      break()
    endif()
    list(JOIN above "|" above_pattern)
    # The folders' libraries glob their sources with CONFIGURE_DEPENDS, so a new file
    # configures again and is checked.
    file(GLOB sources ${PROJECT_SOURCE_DIR}/duplora/${layer}/*.h
      ${PROJECT_SOURCE_DIR}/duplora/${layer}/*.cpp)
    duplora_wrong_includes(found "duplora/(${above_pattern})/" ${sources})
    string(APPEND wrong "${found}")
  endforeach()
  if(wrong)
    list(JOIN DUPLORA_LAYERS ", " order)
    message(FATAL_ERROR "A folder of the main program includes a folder above it "
      "(from the bottom: ${order}):${wrong}")
  endif()
endfunction()

# The shared libraries, the platform layer and the disk filters sit below the main program:
# none of them may include one of its folders (their tests may).
function(duplora_check_below_main)
  file(GLOB_RECURSE sources ${PROJECT_SOURCE_DIR}/libs/*.h ${PROJECT_SOURCE_DIR}/libs/*.cpp
    ${PROJECT_SOURCE_DIR}/platform/*.h ${PROJECT_SOURCE_DIR}/platform/*.cpp
    ${PROJECT_SOURCE_DIR}/drivers/*.h ${PROJECT_SOURCE_DIR}/drivers/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  duplora_wrong_includes(wrong "duplora/" ${sources})
  if(wrong)
    message(FATAL_ERROR "A library, the platform or a disk filter includes the main program:${wrong}")
  endif()
endfunction()

duplora_check_layers()
duplora_check_below_main()
