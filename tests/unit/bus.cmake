fee_test(bus_platform_unit_test
  SOURCES unit/platform/bus_test.cpp
  LIBS platform_bus
  LABEL unit)
