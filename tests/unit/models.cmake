fee_test(cache_config_test
  SOURCES unit/platform/cache_config_test.cpp
  LIBS platform_cache
  LABEL unit)
