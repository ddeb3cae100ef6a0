# Stops and kills the shared servers of scripts/test-services: runs alone.
fee_test(outage_integration_test
  SOURCES integration/outage_test.cpp
  LIBS time_monitor models_device test_support_run platform_cache platform_sql
  LABEL integration)
set_tests_properties(outage_integration_test PROPERTIES RUN_SERIAL TRUE)
