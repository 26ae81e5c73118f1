tolvane_library(tolvane_offering_tables
  SOURCES
    generated_offering_policy.cpp
    mlx_model_catalog.cpp)

tolvane_test(tolvane_offering_tables_test
  SOURCES offering_tables_test.cpp
  LIBS tolvane_offering_tables)
