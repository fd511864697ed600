# The end-to-end test of the safe transfer (TransferClientTest.cpp, with its child program),
# included by tests/CMakeLists.txt. Where the installed package can be built against, it is built
# as a client project of that package (build.cmake, the fixture consumer.transfer.build) and run
# a test suite at a time; in the sanitizer builds it is built here against the library's target,
# so that the sanitizers see it.
set(transfer_client_suites
    # CTest name           gtest filter                                            time limit
    downloads        "TransferClient.DownloadsFromNginx*"                               120
    kill_table.1     "Connections/KillTable.*/1"                                        180
    kill_table.4     "Connections/KillTable.*/4"                                        180
    kill_table.16    "Connections/KillTable.*/16"                                       180
    changed          "TransferClient.AContentChanged*:TransferClient.AKilledDownloadFrom*" 120
    failures         "TransferClient.AnExistingTarget*:TransferClient.AUsersOwnPart*"  120
    resumes          "TransferClient.APartKept*:TransferClient.ALyingServer*"           120
    cancel           "TransferClient.ACancel*"                                          120
    observer         "TransferClient.AThrowingObserver*"                                120
    elsewhere        "TransferClient.APartOfAnotherAddress*"                            120)

if(NOT VAULTCLIENT_SANITIZE AND NOT VAULTCLIENT_TSAN AND VAULTCLIENT_INSTALL)
  set(dir ${PROJECT_BINARY_DIR}/consumer-tests/transfer/client)
  add_test(NAME consumer.transfer.build
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DCXX=${CMAKE_CXX_COMPILER}
                   -DGENERATOR=${CMAKE_GENERATOR}
                   -P ${CMAKE_CURRENT_LIST_DIR}/build.cmake)
  set_tests_properties(consumer.transfer.build PROPERTIES FIXTURES_SETUP transfer_client
                       LABELS "consumer;endtoend" TIMEOUT 300)
  while(transfer_client_suites)
    list(POP_FRONT transfer_client_suites name filter seconds)
    add_test(NAME consumer.transfer.${name}
             COMMAND ${dir}/test_transfer_client --gtest_filter=${filter})
    # (a filter that matches no test runs none, and says so)
    set_tests_properties(consumer.transfer.${name} PROPERTIES FIXTURES_REQUIRED transfer_client
                         LABELS "consumer;endtoend" TIMEOUT ${seconds}
                         FAIL_REGULAR_EXPRESSION "Running 0 tests")
  endwhile()
else()
  add_executable(transfer_child ${CMAKE_CURRENT_LIST_DIR}/TransferChild.cpp)
  target_link_libraries(transfer_child PRIVATE VaultClient vaultclient_warnings)
  add_executable(test_transfer_client ${CMAKE_CURRENT_LIST_DIR}/TransferClientTest.cpp)
  target_link_libraries(test_transfer_client PRIVATE vaultclient_test_support vaultclient_test_http
                        vaultclient_warnings)
  target_compile_definitions(test_transfer_client PRIVATE
                             TRANSFER_CHILD="$<TARGET_FILE:transfer_child>")
  add_dependencies(test_transfer_client transfer_child)
  while(transfer_client_suites)
    list(POP_FRONT transfer_client_suites name filter seconds)
    add_test(NAME transfer_client.${name} COMMAND test_transfer_client --gtest_filter=${filter})
    set_tests_properties(transfer_client.${name} PROPERTIES LABELS endtoend TIMEOUT ${seconds}
                         FAIL_REGULAR_EXPRESSION "Running 0 tests")
  endwhile()
endif()
