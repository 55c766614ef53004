# Read by scripts/check-gates as CMAKE_PROJECT_INCLUDE: the tree's own configure then gets
# one more production folder, outside the test-only ones, whose target gate_production
# links GATE_LINK (GATE_KIND: "static", a library with a source and a private link, or
# "interface"). The tree's dravik_check_test_only must fail the configure when GATE_LINK is
# a test-only target, and let it pass when it is a production one.
set(gate_dir ${CMAKE_BINARY_DIR}/gate_production)
if(GATE_KIND STREQUAL "interface")
  file(WRITE ${gate_dir}/CMakeLists.txt
    "add_library(gate_production INTERFACE)\ntarget_link_libraries(gate_production INTERFACE ${GATE_LINK})\n")
else()
  file(WRITE ${gate_dir}/gate.cpp "int GateProduction() { return 0; }\n")
  file(WRITE ${gate_dir}/CMakeLists.txt
    "add_library(gate_production STATIC gate.cpp)\ntarget_link_libraries(gate_production PRIVATE ${GATE_LINK})\n")
endif()
add_subdirectory(${gate_dir} ${gate_dir}/build)
