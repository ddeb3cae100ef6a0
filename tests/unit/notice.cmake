fee_test(cron_test SOURCES unit/platform/cron_test.cpp LIBS platform_cron LABEL unit)
