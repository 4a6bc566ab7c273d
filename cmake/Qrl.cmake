# Helpers shared by every directory of the build.

# qrl_library(<name> DIRS <dir>... [LIBS <lib>...] [PUBLIC_INCLUDE <dir>...])
# Builds one static library from every C and C++ source found in the given
# directories (not recursive).
function(qrl_library name)
    cmake_parse_arguments(ARG "" "" "DIRS;LIBS;PUBLIC_INCLUDE" ${ARGN})
    set(srcs)
    foreach(dir IN LISTS ARG_DIRS)
        file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
        list(APPEND srcs ${found})
    endforeach()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${ARG_PUBLIC_INCLUDE})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# qrl_test(<name> DIRS <dir>... LIBS <lib>... [LABELS <label>...])
# One GoogleTest program per test directory; every test case becomes a CTest test.
function(qrl_test name)
    cmake_parse_arguments(ARG "" "" "DIRS;LIBS;LABELS" ${ARGN})
    set(srcs)
    foreach(dir IN LISTS ARG_DIRS)
        file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
        list(APPEND srcs ${found})
    endforeach()
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qrl_testsupport GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES TIMEOUT 120
        TEST_LIST ${name}_TESTS
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    # Labels are set once the tests are discovered: the discovery script
    # flattens its property list, which keeps only the first of several labels.
    if(ARG_LABELS)
        set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
        file(WRITE ${labels_file}
            "if(${name}_TESTS)\n"
            "    set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
            "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
    endif()
endfunction()
