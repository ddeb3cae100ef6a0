fee_test(metrics_text_test SOURCES unit/platform/metrics_text_test.cpp LIBS platform_metrics
  LABEL unit)
