# The grouped count of a day and the charging run with several workers.
fee_test(models_warning_sand_day_test
  SOURCES integration/models/warning_sand_day_test.cpp
  LIBS models_account models_company models_device models_warning PkgConfig::HIREDIS
  LABEL integration)
fee_test(fee_alert_workers_integration_test SOURCES integration/fee_alert_workers_test.cpp
  LIBS time_monitor models_device test_support_run LABEL integration)
if(TARGET wx-gateway-sim)
  add_dependencies(fee_alert_workers_integration_test wx-gateway-sim)
endif()
fee_test(sql_statement_cache_integration_test
  SOURCES integration/platform/sql_statement_cache_test.cpp
  LIBS platform_sql
  LABEL integration)
