fee_test(fee_alert_rules_unit_test SOURCES unit/fee_alert_rules_test.cpp LIBS time_monitor LABEL unit)
