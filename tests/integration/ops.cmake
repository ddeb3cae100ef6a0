fee_test(ops_metrics_integration_test SOURCES integration/ops_metrics_test.cpp
  LIBS ops time_monitor test_support_records LABEL integration)
if(TARGET wx-gateway-sim)
  add_dependencies(ops_metrics_integration_test wx-gateway-sim)
endif()
