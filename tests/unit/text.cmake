fee_test(text_test SOURCES unit/platform/text_test.cpp LIBS platform_text LABEL unit)
fee_test(datetime_test SOURCES unit/platform/datetime_test.cpp LIBS platform_base LABEL unit)
fee_test(lib_test SOURCES unit/lib_test.cpp LIBS lib LABEL unit)
fee_test(ini_test SOURCES unit/platform/ini_test.cpp LIBS platform_ini LABEL unit)
