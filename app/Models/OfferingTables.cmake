tolvane_library(tolvane_offering_tables
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/generated_offering_policy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mlx_model_catalog.cpp)

tolvane_test(tolvane_offering_tables_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/offering_tables_test.cpp
  LIBS tolvane_offering_tables)
