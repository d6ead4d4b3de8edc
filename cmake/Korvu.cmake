# Shared build settings: the korvu interface target, the strict-warnings target, the targets a user's project
# links, and the test helper. Included from korvu's own top-level CMakeLists.txt, so PROJECT_SOURCE_DIR is
# korvu's root also when korvu is a subproject of another.

find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS program_options regex)
include(GNUInstallDirs)

# The library is header-only but for a few sources that each program compiles into itself.
add_library(korvu INTERFACE)
# "/." keeps the "./" in __FILE__ of headers, so that trailers read "./korvu/pattern/X.hpp:NN";
# the prefix map strips the checkout's location from every path the build names.
target_compile_options(korvu INTERFACE
    "-I${PROJECT_SOURCE_DIR}/."
    "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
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

# korvu_user_target(<name> [SOURCES ...] [LIBS ...]): korvu::<name>, an INTERFACE target for a user's project,
# through add_subdirectory as through an installed package. The few sources are compiled into the user's own
# target with its own flags, as korvu's programs compile them into themselves; installed beside the headers,
# they keep one prefix map, so trailers read "korvu/app/udpcast/src/SendTransportEngine.cpp:NN" either way.
# SOURCES are relative to the calling directory and are recorded for the install (KORVU_USER_SOURCES).
function(korvu_user_target name)
    cmake_parse_arguments(U "" "" "SOURCES;LIBS" ${ARGN})
    add_library(korvu_${name} INTERFACE)
    add_library(korvu::${name} ALIAS korvu_${name})
    set_target_properties(korvu_${name} PROPERTIES EXPORT_NAME ${name})
    foreach(source IN LISTS U_SOURCES)
        file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
        target_sources(korvu_${name} INTERFACE
            $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/${path}>
            $<INSTALL_INTERFACE:$<INSTALL_PREFIX>/${CMAKE_INSTALL_INCLUDEDIR}/${path}>)
        set_property(GLOBAL APPEND PROPERTY KORVU_USER_SOURCES ${path})
    endforeach()
    target_link_libraries(korvu_${name} INTERFACE ${U_LIBS})
endfunction()

# korvu_target(<target>): our settings on one of our targets.
function(korvu_target target)
    target_link_libraries(${target} PRIVATE korvu korvu_strict)
endfunction()

# Runs a command in a private network namespace with lo up.
set(KORVU_IN_NETNS ${PROJECT_SOURCE_DIR}/scripts/in-netns)
# Runs a registered test and makes what it skipped seen: every case skipped exits 77, some skipped adds the label
# skipped-cases (scripts/run-test says how).
set(KORVU_RUN_TEST ${PROJECT_SOURCE_DIR}/scripts/run-test)

# korvu_register_test(<name> COMMAND <command>... [LABELS ...] [TIMEOUT s] [NETNS] [RUN_SERIAL])
# The one place a test is added to CTest: through run-test, with its labels and a timeout (120 s unless given).
# NETNS runs the command in a private network namespace with lo up; RUN_SERIAL runs it with no other test beside.
function(korvu_register_test name)
    cmake_parse_arguments(T "NETNS;RUN_SERIAL" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set(command ${T_COMMAND})
    if(T_NETNS)
        list(PREPEND command ${KORVU_IN_NETNS})
    endif()
    add_test(NAME ${name} COMMAND ${KORVU_RUN_TEST} ${name} ${command})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
    if(T_RUN_SERIAL)
        set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
endfunction()

# korvu_add_test(<name> SOURCES ... [LABELS ...] [LIBS ...] [TIMEOUT s] [NETNS])
# One GoogleTest executable registered as one CTest test, on the tree's precompiled test header. A sanitizer build
# configures only the tests labelled for it ("tsan" or "asan"). NETNS runs the test in a private network namespace with lo up.
function(korvu_add_test name)
    cmake_parse_arguments(T "NETNS" "TIMEOUT" "SOURCES;LABELS;LIBS" ${ARGN})
    if(KORVU_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST T_LABELS)
        return()
    endif()
    if(KORVU_SANITIZE STREQUAL "address" AND NOT "asan" IN_LIST T_LABELS)
        return()
    endif()
    add_executable(${name} ${T_SOURCES})
    korvu_target(${name})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
    if(TARGET korvu_test_pch)
        # The Boost libraries' definitions on every program, as on the header: one that differs makes g++ refuse it.
        target_link_libraries(${name} PRIVATE Boost::regex Boost::program_options)
        target_precompile_headers(${name} REUSE_FROM korvu_test_pch)
    endif()
    set(netns)
    if(T_NETNS)
        set(netns NETNS)
    endif()
    korvu_register_test(${name} COMMAND $<TARGET_FILE:${name}> LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT} ${netns})
endfunction()
