# Runs against the clusters of scripts/test-services start-cluster; skipped without them.
fee_test(cluster_e2e_test SOURCES e2e/cluster_test.cpp
  LIBS platform_sql platform_cache PkgConfig::HIREDIS nlohmann_json::nlohmann_json LABEL cluster)
if(TARGET fee-charge)
  add_dependencies(cluster_e2e_test fee-charge wx-gateway-sim)
endif()
