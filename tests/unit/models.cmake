fee_test(cache_config_test
  SOURCES unit/platform/cache_config_test.cpp
  LIBS platform_cache
  LABEL unit)
fee_test(models_unit_test
  SOURCES unit/models/company_json_test.cpp unit/models/warning_sand_test.cpp
  LIBS models_account models_warning
  LABEL unit)
