# Stops and kills the shared servers of scripts/test-services: runs alone.
fee_test(database_outage_integration_test
  SOURCES integration/database_outage_test.cpp
  LIBS time_monitor models_device test_support_run platform_cache platform_sql
  LABEL integration)
set_tests_properties(database_outage_integration_test PROPERTIES RUN_SERIAL TRUE)
