fee_test(run_options_test SOURCES unit/ops/run_options_test.cpp LIBS ops LABEL unit)
