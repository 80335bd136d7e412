# One PostgreSQL cluster for the whole test run of this build tree: started before the first database
# test and stopped after the last (tests/database/postgres_cluster.sh). The tests find it through the
# info file; run outside ctest, the test binary starts a cluster of its own.
set(QARVI_POSTGRES_CLUSTER ${CMAKE_SOURCE_DIR}/tests/database/postgres_cluster.sh)
set(QARVI_POSTGRES_INFO ${CMAKE_BINARY_DIR}/tests/postgres_cluster.info)
add_test(NAME PostgresCluster.Start COMMAND ${QARVI_POSTGRES_CLUSTER} start ${QARVI_POSTGRES_INFO})
add_test(NAME PostgresCluster.Stop COMMAND ${QARVI_POSTGRES_CLUSTER} stop ${QARVI_POSTGRES_INFO})
set_tests_properties(PostgresCluster.Start PROPERTIES FIXTURES_SETUP postgres_cluster SKIP_RETURN_CODE 77)
set_tests_properties(PostgresCluster.Stop PROPERTIES FIXTURES_CLEANUP postgres_cluster)
set(QARVI_TEST_PROPERTIES_database FIXTURES_REQUIRED postgres_cluster)
