fee_test(bus_platform_integration_test
  SOURCES integration/platform/bus_test.cpp
  LIBS platform_bus
  LABEL integration)
