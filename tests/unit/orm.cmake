# The schema descriptors are compiled in directly so the DDL texts can be checked without the
# storage operations of the record packages.
fee_test(orm_unit_test
  SOURCES unit/platform/orm_test.cpp
          ../src/models/Warning/WarningSchema.cpp ../src/models/Account/AccountSchema.cpp
          ../src/models/Company/CompanySchema.cpp ../src/models/Device/DeviceSchema.cpp
  LIBS platform_orm
  LABEL unit)
