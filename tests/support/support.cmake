# The test helpers as one static library: the portable part and the OS part
# of this platform (VELMOR_PLATFORM, as for src/platform). Included by
# tests/CMakeLists.txt and by the fuzz targets, which build without it.
if(NOT TARGET velmor_test_support)
    add_library(velmor_test_support STATIC
        ${CMAKE_CURRENT_LIST_DIR}/test_support.cpp
        ${CMAKE_CURRENT_LIST_DIR}/test_support_${VELMOR_PLATFORM}.cpp)
    target_include_directories(velmor_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(velmor_test_support PRIVATE ${VELMOR_WARNINGS})
    if(NOT WIN32)
        target_link_libraries(velmor_test_support PUBLIC pthread)
    endif()
endif()
