set(orm_schema_sources
  ../src/models/Warning/WarningSchema.cpp ../src/models/Account/AccountSchema.cpp
  ../src/models/Company/CompanySchema.cpp ../src/models/Device/DeviceSchema.cpp)

fee_test(sql_pool_integration_test
  SOURCES integration/platform/sql_pool_test.cpp
  LIBS platform_sql
  LABEL integration)

fee_test(orm_integration_test
  SOURCES integration/platform/orm_sync_test.cpp integration/platform/orm_ops_test.cpp
          ${orm_schema_sources}
  LIBS platform_orm
  LABEL integration)

fee_test(orm_init_integration_test
  SOURCES integration/platform/orm_init_test.cpp ${orm_schema_sources}
  LIBS models_orm
  LABEL integration)
