# Shared build settings: the korvu interface target, the strict-warnings target and the test helper.

find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS program_options regex)

# The library is header-only but for a few sources that each program compiles into itself.
add_library(korvu INTERFACE)
# "/." keeps the "./" in __FILE__ of headers, so that trailers read "./korvu/pattern/X.hpp:NN";
# the prefix map strips the checkout's location from every path the build names.
target_compile_options(korvu INTERFACE
    "-I${CMAKE_SOURCE_DIR}/."
    "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
target_include_directories(korvu SYSTEM INTERFACE ${Boost_INCLUDE_DIRS})
target_link_libraries(korvu INTERFACE Threads::Threads)

# Warnings as errors on our own code only.
add_library(korvu_strict INTERFACE)
target_compile_options(korvu_strict INTERFACE -Wall -Wextra -Werror)
if(NOT KORVU_SANITIZE STREQUAL "")
    # g++ 12's flow analysis reports false maybe-uninitialized errors inside libstdc++ (std::regex,
    # std::function) once sanitizer instrumentation is in; the release build keeps the warning.
    target_compile_options(korvu_strict INTERFACE -Wno-maybe-uninitialized)
endif()

if(KORVU_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(KORVU_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT KORVU_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KORVU_SANITIZE must be empty, address or thread")
endif()

# korvu_target(<target>): our settings on one of our targets.
function(korvu_target target)
    target_link_libraries(${target} PRIVATE korvu korvu_strict)
endfunction()

# korvu_add_test(<name> SOURCES ... [LABELS ...] [LIBS ...] [TIMEOUT s] [NETNS])
# One GoogleTest executable registered as one CTest test. A sanitizer build configures only the tests
# labelled for it ("tsan" or "asan"). NETNS runs the test in a private network namespace with lo up.
function(korvu_add_test name)
    cmake_parse_arguments(T "NETNS" "TIMEOUT" "SOURCES;LABELS;LIBS" ${ARGN})
    if(KORVU_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST T_LABELS)
        return()
    endif()
    if(KORVU_SANITIZE STREQUAL "address" AND NOT "asan" IN_LIST T_LABELS)
        return()
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    add_executable(${name} ${T_SOURCES})
    korvu_target(${name})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
    if(T_NETNS)
        add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/in-netns $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
