# Balance warnings through faults (a silent gateway, two recoveries, mariadbd held stopped): the
# shared mariadbd is stopped, so it runs alone.
fee_test(fee_alert_delivery_integration_test SOURCES integration/fee_alert_delivery_test.cpp
  LIBS time_monitor models_device test_support_run LABEL integration)
set_tests_properties(fee_alert_delivery_integration_test PROPERTIES RUN_SERIAL TRUE)
if(TARGET wx-gateway-sim)
  add_dependencies(fee_alert_delivery_integration_test wx-gateway-sim)
endif()
