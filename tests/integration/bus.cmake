fee_test(bus_platform_integration_test
  SOURCES integration/platform/bus_test.cpp
  LIBS platform_bus
  LABEL integration)
fee_test(bus_wx_integration_test
  SOURCES integration/Nats/NatsWx_test.cpp
  LIBS nats_server models_warning lib logs conf platform_bus
  LABEL integration)
fee_test(bus_nats_init_integration_test
  SOURCES integration/Nats/Nats_test.cpp
  LIBS nats_service nats_server models_warning lib logs conf platform_bus
  LABEL integration)
fee_test(bus_wx_reconnect_integration_test
  SOURCES integration/Nats/NatsWx_reconnect_test.cpp
  LIBS nats_server models_warning lib logs conf platform_bus
  LABEL integration)
fee_test(bus_wx_gateway_sim_integration_test
  SOURCES integration/tools/wx_gateway_sim_test.cpp
  LIBS nats_server platform_bus
  LABEL integration)
