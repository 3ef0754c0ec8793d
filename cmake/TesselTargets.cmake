# Helpers that keep the subsystem CMakeLists files short.
#
# tessel_add_part(NAME <name> [DEPS <other parts>...] [FLAT])
#   An OBJECT library `tessel_<name>` made of every .cpp below the calling
#   folder (FLAT: only those in the folder itself). transport sees only its own headers (the layering is checked by the
#   build); every other part also sees include/ and src/.
set_property(GLOBAL PROPERTY TESSEL_PARTS "")

function(tessel_add_part)
  cmake_parse_arguments(P "FLAT" "NAME" "DEPS" ${ARGN})
  if(P_FLAT)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT sources)
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/empty_part.cpp)
    file(WRITE ${sources} "// this part has no sources yet\n")
  endif()
  set(target tessel_${P_NAME})
  add_library(${target} OBJECT ${sources})
  target_link_libraries(${target} PUBLIC tessel_warnings Threads::Threads)
  target_include_directories(${target} SYSTEM PUBLIC ${TESSEL_ASIO_INCLUDE_DIR})
  target_compile_definitions(${target} PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
  if(P_NAME STREQUAL "transport")
    # Only src/transport is reachable, under the name transport/.
    set(stage ${CMAKE_BINARY_DIR}/transport-include)
    file(MAKE_DIRECTORY ${stage})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/transport ${stage}/transport SYMBOLIC)
    target_include_directories(${target} PUBLIC ${stage})
  else()
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
  endif()
  # A part whose folder is not in the tree yet (parts are added in dependency
  # order) is left out, so that the others build and test without it.
  set(present_deps "")
  foreach(dep IN LISTS P_DEPS)
    if(TARGET tessel_${dep})
      target_link_libraries(${target} PUBLIC tessel_${dep})
      list(APPEND present_deps ${dep})
    endif()
  endforeach()
  set(P_DEPS ${present_deps})
  set_property(GLOBAL APPEND PROPERTY TESSEL_PARTS ${target})
  set_property(GLOBAL PROPERTY TESSEL_DEPS_${P_NAME} ${P_DEPS})
endfunction()

# The parts that `names` need, themselves included (objects of object
# libraries do not travel transitively, so executables list them all).
function(tessel_resolve_parts out)
  set(todo ${ARGN})
  set(done "")
  while(todo)
    list(POP_FRONT todo p)
    if(NOT p IN_LIST done)
      list(APPEND done ${p})
      get_property(deps GLOBAL PROPERTY TESSEL_DEPS_${p})
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(${out} ${done} PARENT_SCOPE)
endfunction()

# The one installed library, made of every part's objects.
function(tessel_add_library)
  get_property(parts GLOBAL PROPERTY TESSEL_PARTS)
  set(objects "")
  foreach(p IN LISTS parts)
    list(APPEND objects $<TARGET_OBJECTS:${p}>)
  endforeach()
  add_library(tessel STATIC ${PROJECT_SOURCE_DIR}/src/Version.cpp ${objects})
  add_library(tessel::tessel ALIAS tessel)
  target_include_directories(tessel PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(tessel PUBLIC Threads::Threads)
  set_target_properties(tessel PROPERTIES LINKER_LANGUAGE CXX)
  if(EXISTS ${PROJECT_SOURCE_DIR}/cmake/TesselInstall.cmake)
    include(TesselInstall)
  endif()
endfunction()

# tessel_add_test(NAME <name> SOURCES <files>... [PARTS <parts>...] [LABELS <labels>...])
#   A GoogleTest executable linked with the given parts (or the whole library
#   when PARTS is not given) and tests/support, registered with CTest.
function(tessel_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;PARTS;LABELS;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_PARTS)
    tessel_resolve_parts(all_parts ${T_PARTS})
    foreach(p IN LISTS all_parts)
      target_link_libraries(${T_NAME} PRIVATE tessel_${p})
    endforeach()
  else()
    target_link_libraries(${T_NAME} PRIVATE tessel)
    get_property(parts GLOBAL PROPERTY TESSEL_PARTS)
    foreach(p IN LISTS parts)
      # headers of src/ for white-box tests
      target_include_directories(${T_NAME} PRIVATE $<TARGET_PROPERTY:${p},INTERFACE_INCLUDE_DIRECTORIES>)
      target_compile_definitions(${T_NAME} PRIVATE $<TARGET_PROPERTY:${p},INTERFACE_COMPILE_DEFINITIONS>)
    endforeach()
  endif()
  target_link_libraries(${T_NAME} PRIVATE tessel_warnings tessel_test_support GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  set(labels ${T_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS "${labels}" DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests splits a list-valued property, so that only the first
  # label would stick; a script run after the discovery sets the whole list.
  list(LENGTH labels label_count)
  if(label_count GREATER 1)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
    file(WRITE ${script} "foreach(t IN LISTS ${T_NAME}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()
