# Read by ctest after the end-to-end program's tests are discovered: the
# floods (thousands of connections, forked flooders, seconds of refused
# requests) run alone, so that they never load the machine under the
# tests that measure waits and time-outs.
foreach(_t
    LogFloodTest.ARefusedRequestFloodGrowsTheLogByABoundedAmount
    RundownLogTest.AClientLeavingAThousandTransactionsCostsOneLogLine
    IpcFloodE2eTest.AUserBesidesTheOwnerIsCappedAndItsQuietLinksClosed
    IpcFloodE2eTest.WithTheTableFullTheQuietestLinkWithoutAChannelMakesRoom
    IpcProbeTest.EveryEventFromALocalPeerRefusedButTheRequestsAndTheAcpServes)
  set_tests_properties(${_t} PROPERTIES RUN_SERIAL TRUE)
endforeach()
