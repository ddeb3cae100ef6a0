fee_test(web_test SOURCES unit/platform/web_test.cpp LIBS platform_web routers LABEL unit)
