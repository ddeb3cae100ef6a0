# Holds the shared Redis of scripts/test-services stopped during a charging run: runs alone.
fee_test(fee_alert_redis_stop_integration_test SOURCES integration/fee_alert_redis_stop_test.cpp
  LIBS time_monitor models_device test_support_records PkgConfig::HIREDIS LABEL integration)
set_tests_properties(fee_alert_redis_stop_integration_test PROPERTIES RUN_SERIAL TRUE)
