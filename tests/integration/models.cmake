# Storage operations against the private MariaDB and Redis servers.
set(models_test_libs models_account models_company models_device models_warning PkgConfig::HIREDIS)
fee_test(models_account_test
  SOURCES integration/models/account_test.cpp
  LIBS ${models_test_libs}
  LABEL integration)
fee_test(models_warning_test
  SOURCES integration/models/warning_test.cpp
  LIBS ${models_test_libs}
  LABEL integration)
fee_test(models_charge_test
  SOURCES integration/models/charge_test.cpp
  LIBS ${models_test_libs}
  LABEL integration)
fee_test(models_startup_test
  SOURCES integration/models/startup_test.cpp
  LIBS ${models_test_libs}
  LABEL integration)
fee_test(models_reload_test
  SOURCES integration/models/reload_test.cpp
  LIBS ${models_test_libs}
  LABEL integration)
