# The install tree and the Debian package, from the built programs.
add_test(NAME package_e2e_test
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${PROJECT_BINARY_DIR}
                 ${PROJECT_SOURCE_DIR})
# The hardening checks only where the build has the flags (not sanitizer builds).
set_tests_properties(package_e2e_test PROPERTIES LABELS e2e TIMEOUT 300
                     ENVIRONMENT "FEE_PACKAGE_HARDENED=$<BOOL:${FEE_HARDENED}>")
