fee_test(cron_test SOURCES unit/platform/cron_test.cpp LIBS platform_cron LABEL unit)
fee_test(warning_notice_unit_test SOURCES unit/warning_notice_test.cpp LIBS warning_notice LABEL unit)
