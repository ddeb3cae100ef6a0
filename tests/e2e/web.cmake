fee_test(fee_alert_e2e_test SOURCES e2e/fee_alert_e2e_test.cpp
         LIBS Boost::headers Threads::Threads LABEL e2e)
if(TARGET fee-alert)
  add_dependencies(fee_alert_e2e_test fee-alert)
endif()
