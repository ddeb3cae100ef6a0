fee_test(text_test SOURCES unit/platform/text_test.cpp LIBS platform_text LABEL unit)
fee_test(datetime_test SOURCES unit/platform/datetime_test.cpp LIBS platform_base LABEL unit)
