fee_test(fee_alert_run_integration_test SOURCES integration/fee_alert_run_test.cpp
  LIBS time_monitor models_device test_support_run PkgConfig::HIREDIS LABEL integration)
if(TARGET wx-gateway-sim)
  add_dependencies(fee_alert_run_integration_test wx-gateway-sim)
endif()
