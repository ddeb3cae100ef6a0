fee_test(fee_alert_unit_test SOURCES unit/fee_alert_test.cpp LIBS time_monitor LABEL unit)
