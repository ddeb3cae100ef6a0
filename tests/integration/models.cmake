# Storage operations against the private MariaDB and Redis servers.
set(models_test_libs models_account models_company models_device models_warning PkgConfig::HIREDIS)
foreach(area account warning charge startup reload)
  fee_test(models_${area}_test
    SOURCES integration/models/${area}_test.cpp
    LIBS ${models_test_libs}
    LABEL integration)
endforeach()
