fee_test(decimal_test SOURCES unit/platform/decimal_test.cpp LIBS platform_text LABEL unit)
fee_test(exact_balance_test SOURCES unit/exact_balance_test.cpp LIBS time_monitor LABEL unit)
# The proof compares against the charge's single-precision steps; no fused multiply-add.
target_compile_options(exact_balance_test PRIVATE -ffp-contract=off)
