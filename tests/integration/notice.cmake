fee_test(warning_notice_integration_test SOURCES integration/warning_notice_test.cpp
  LIBS warning_notice models_company models_device test_support_records LABEL integration)
if(TARGET wx-gateway-sim)
  add_dependencies(warning_notice_integration_test wx-gateway-sim)
endif()
