# The Pipes host test launches the installable program.
if(TARGET test_device_qvpipesapplication_test)
  target_link_libraries(test_device_qvpipesapplication_test PRIVATE quorvane_numerics quorvane_application)
  add_dependencies(test_device_qvpipesapplication_test quorvane-algorithm3)
endif()
# The TCP host test connects the installable program to its listener.
if(TARGET test_device_qvtcpapplication_test)
  target_link_libraries(test_device_qvtcpapplication_test PRIVATE quorvane_numerics quorvane_application)
  add_dependencies(test_device_qvtcpapplication_test quorvane-algorithm3)
endif()
# The SharedMemory host test connects the installable program to its listener.
if(TARGET test_device_qvshmapplication_test)
  target_link_libraries(test_device_qvshmapplication_test PRIVATE quorvane_numerics quorvane_application)
  add_dependencies(test_device_qvshmapplication_test quorvane-algorithm3)
endif()
# The refused opens run the installable program on a full /dev/shm.
if(TARGET test_device_qvshmrefusedopens_test)
  add_dependencies(test_device_qvshmrefusedopens_test quorvane-algorithm3)
endif()
# The hang-up hosts launch the installable program as their peers.
if(TARGET test_device_qvshmhangup_test)
  target_link_libraries(test_device_qvshmhangup_test PRIVATE quorvane_numerics quorvane_application)
  add_dependencies(test_device_qvshmhangup_test quorvane-algorithm3)
endif()
# The logged Pipes host launches the installable program too.
if(TARGET test_device_qvlinklogdevices_test)
  target_link_libraries(test_device_qvlinklogdevices_test PRIVATE quorvane_numerics quorvane_application)
  add_dependencies(test_device_qvlinklogdevices_test quorvane-algorithm3)
endif()
# A program the Pipes tests launch: its end of the link on what it inherited.
add_executable(qvpipes_child ${CMAKE_CURRENT_LIST_DIR}/qvpipes_child.cpp)
target_link_libraries(qvpipes_child PRIVATE quorvane_test_plumbing)
qv_apply_flags(qvpipes_child)
foreach(test IN ITEMS test_device_qvpipeslaunch_test test_device_qvpipessignals_test
                     test_device_qvpipesanswers_test test_device_qvbulkpeerkilled_test)
  if(TARGET ${test})
    add_dependencies(${test} qvpipes_child)
    target_compile_definitions(${test} PRIVATE QV_PIPES_CHILD="$<TARGET_FILE:qvpipes_child>")
  endif()
endforeach()
# A program the peer-death tests start as the connecting side, and kill.
add_executable(qvconnector_child ${CMAKE_CURRENT_LIST_DIR}/qvconnector_child.cpp)
target_link_libraries(qvconnector_child PRIVATE quorvane_test_plumbing)
qv_apply_flags(qvconnector_child)
foreach(test IN ITEMS test_device_qvpeerkilled_test test_device_qvlaunchreaping_test
                     test_device_qvshmcontrolnames_test test_device_qvlaunchdeath_test
                     test_device_qvlaunchedsender_test test_device_qvconnectstopped_test)
  if(TARGET ${test})
    add_dependencies(${test} qvconnector_child)
    target_compile_definitions(${test} PRIVATE QV_CONNECTOR_CHILD="$<TARGET_FILE:qvconnector_child>")
  endif()
endforeach()
# The reaping test launches the installable program too.
if(TARGET test_device_qvlaunchreaping_test)
  add_dependencies(test_device_qvlaunchreaping_test quorvane-algorithm3)
endif()
# The long command-line test launches the installable program over each device.
if(TARGET test_device_qvlaunchcommandline_test)
  add_dependencies(test_device_qvlaunchcommandline_test quorvane-algorithm3)
endif()
# A program whose library is found only through a run path relative to the
# program: a copy of it elsewhere cannot be loaded. The test of launched
# programs that end before they attach runs such a copy.
add_library(qvneedslibrary_library SHARED ${CMAKE_CURRENT_LIST_DIR}/qvneedslibrary_library.cpp)
set_target_properties(qvneedslibrary_library PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/needed)
add_executable(qvneedslibrary_program ${CMAKE_CURRENT_LIST_DIR}/qvneedslibrary_program.cpp)
target_link_libraries(qvneedslibrary_program PRIVATE qvneedslibrary_library)
set_target_properties(qvneedslibrary_program PROPERTIES BUILD_RPATH_USE_ORIGIN ON)
if(TARGET test_device_qvlaunchdeath_test)
  add_dependencies(test_device_qvlaunchdeath_test qvneedslibrary_program quorvane-algorithm3)
  target_compile_definitions(test_device_qvlaunchdeath_test PRIVATE
    QV_LIBRARY_MISSING_PROGRAM="$<TARGET_FILE:qvneedslibrary_program>")
endif()
# A program that puts a few packets and goes at once, launched or listening.
add_executable(qvsender_child ${CMAKE_CURRENT_LIST_DIR}/qvsender_child.cpp)
target_link_libraries(qvsender_child PRIVATE quorvane_test_plumbing)
qv_apply_flags(qvsender_child)
if(TARGET test_device_qvlaunchedsender_test)
  add_dependencies(test_device_qvlaunchedsender_test qvsender_child quorvane-algorithm3)
  target_compile_definitions(test_device_qvlaunchedsender_test PRIVATE QV_SENDER_CHILD="$<TARGET_FILE:qvsender_child>")
endif()
# The tests of what a close before attach ends, of hosts that reap their own
# children, of hosts on a terminal, of hosts killed midway and of launches
# that find no memory to note their programs launch the installable program.
foreach(test IN ITEMS test_device_qvlaunchedgroup_test test_device_qvlaunchedhostreaps_test
                     test_device_qvlaunchedterminal_test test_device_qvlaunchhostkilled_test
                     test_device_qvlaunchunnotedpeer_test)
  if(TARGET ${test})
    add_dependencies(${test} quorvane-algorithm3)
  endif()
endforeach()
# The sender the yield-stop get tests read from.
add_executable(qvyieldsender_child ${CMAKE_CURRENT_LIST_DIR}/qvyieldsender_child.cpp)
target_link_libraries(qvyieldsender_child PRIVATE quorvane_test_plumbing)
qv_apply_flags(qvyieldsender_child)
if(TARGET test_device_qvgetstoppedbyyield_test)
  add_dependencies(test_device_qvgetstoppedbyyield_test qvyieldsender_child)
  target_compile_definitions(test_device_qvgetstoppedbyyield_test
    PRIVATE QV_YIELD_SENDER_CHILD="$<TARGET_FILE:qvyieldsender_child>")
endif()
# The hosts of programs started in the background, and the host whose forked
# child exits, call the installable program.
foreach(test IN ITEMS test_device_qvlaunchedbackground_test test_device_qvtcpipforkedexit_test)
  if(TARGET ${test})
    target_link_libraries(${test} PRIVATE quorvane_numerics quorvane_application)
    add_dependencies(${test} quorvane-algorithm3)
  endif()
endforeach()
# The hosts that ignore hang-ups launch the installable program as their peers.
if(TARGET test_device_qvhangupignored_test)
  target_link_libraries(test_device_qvhangupignored_test PRIVATE quorvane_numerics quorvane_application)
  add_dependencies(test_device_qvhangupignored_test quorvane-algorithm3)
endif()
# The hosts of the guest-signal tests launch the installable program over each device.
if(TARGET test_device_qvguestsignals_test)
  add_dependencies(test_device_qvguestsignals_test quorvane-algorithm3)
endif()
# The hosts of the family-end tests launch the installable program, and a
# program that keeps replacing itself from one of its many threads.
add_executable(qvexecthreads_child ${CMAKE_CURRENT_LIST_DIR}/qvexecthreads_child.cpp)
target_link_libraries(qvexecthreads_child PRIVATE Threads::Threads)
qv_apply_flags(qvexecthreads_child)
if(TARGET test_device_qvlaunchedfamilyguest_test)
  add_dependencies(test_device_qvlaunchedfamilyguest_test qvexecthreads_child quorvane-algorithm3)
  target_compile_definitions(test_device_qvlaunchedfamilyguest_test
    PRIVATE QV_EXEC_THREADS_CHILD="$<TARGET_FILE:qvexecthreads_child>")
endif()
# The hosts of the host-signal tests launch the installable program over each device.
if(TARGET test_device_qvhostsignals_test)
  add_dependencies(test_device_qvhostsignals_test quorvane-algorithm3)
endif()
