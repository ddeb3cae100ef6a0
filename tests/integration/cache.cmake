fee_test(cache_integration_test
  SOURCES integration/platform/cache_test.cpp
  LIBS platform_cache PkgConfig::HIREDIS
  LABEL integration)
