# Runs against the clusters of scripts/test-services start-cluster; skipped without them.
fee_test(cluster_e2e_test SOURCES e2e/cluster_test.cpp
  LIBS platform_sql platform_cache PkgConfig::HIREDIS nlohmann_json::nlohmann_json LABEL cluster)
if(TARGET fee-charge)
  add_dependencies(cluster_e2e_test fee-charge wx-gateway-sim)
endif()
# Alone: it kills and restarts cluster nodes, and its time-outs assume an unloaded machine.
set_tests_properties(cluster_e2e_test PROPERTIES RUN_SERIAL TRUE)
