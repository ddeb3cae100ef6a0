fee_test(ops_e2e_test SOURCES e2e/ops_e2e_test.cpp
  LIBS PkgConfig::HIREDIS nlohmann_json::nlohmann_json LABEL e2e)
foreach(t fee-alert fee-charge)
  if(TARGET ${t})
    add_dependencies(ops_e2e_test ${t})
  endif()
endforeach()
