fee_test(filelog_test SOURCES unit/platform/filelog_test.cpp LIBS platform_filelog LABEL unit)
fee_test(logs_test SOURCES unit/logs_test.cpp LIBS logs LABEL unit)
