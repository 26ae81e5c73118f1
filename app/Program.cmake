# The Tolvane program (the provider app).
add_executable(tolvane ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_include_directories(tolvane PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(tolvane PRIVATE TOLVANE_VERSION="${PROJECT_VERSION}")
