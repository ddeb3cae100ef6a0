fee_test(fee_charge_e2e_test SOURCES e2e/fee_charge_test.cpp LABEL e2e)
if(TARGET fee-charge)
  add_dependencies(fee_charge_e2e_test fee-charge)
endif()
