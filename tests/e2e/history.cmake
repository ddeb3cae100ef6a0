fee_test(run_history_e2e_test SOURCES e2e/run_history_test.cpp
  LIBS nlohmann_json::nlohmann_json LABEL e2e)
foreach(t fee-alert fee-charge)
  if(TARGET ${t})
    add_dependencies(run_history_e2e_test ${t})
  endif()
endforeach()
