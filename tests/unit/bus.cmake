fee_test(bus_platform_unit_test
  SOURCES unit/platform/bus_test.cpp
  LIBS platform_bus
  LABEL unit)
fee_test(bus_wx_marshal_unit_test
  SOURCES unit/Nats/NatsWx_test.cpp
  LIBS nats_server
  LABEL unit)
