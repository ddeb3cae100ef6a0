fee_test(fee_alert_faults_test SOURCES integration/fee_alert_faults_test.cpp
  LIBS time_monitor models_device test_support_run LABEL integration)
