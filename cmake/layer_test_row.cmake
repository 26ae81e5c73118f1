# The row of a layer test's case table: rows are "name|field|field|...";
# tolvane_case_fields(ROWS CASE VARIABLE...) sets each VARIABLE to the next
# field of the row named CASE, and fails when no row has that name.
cmake_policy(SET CMP0007 NEW)  # empty fields are fields
function(tolvane_case_fields rows case)
  foreach(row IN LISTS ${rows})
    string(REPLACE "|" ";" fields "${row}")
    list(POP_FRONT fields name)
    if(name STREQUAL case)
      foreach(variable IN LISTS ARGN)
        list(POP_FRONT fields value)
        set(${variable} "${value}" PARENT_SCOPE)
      endforeach()
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "no case named '${case}' in ${CMAKE_CURRENT_LIST_FILE}")
endfunction()
