# The Tolvane program (the provider app).
add_executable(tolvane main.cpp)
target_include_directories(tolvane PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(tolvane PRIVATE TOLVANE_VERSION="${PROJECT_VERSION}")
target_link_libraries(tolvane PRIVATE tolvane_lane_availability tolvane_lane_self_test)
