# Read by ctest after the discovered tests: the time limits, in seconds, of the tests that take
# longer than the others (4 GiB files, client time-outs, deep trees, many threads).
# Every other test has the limit that tests/CMakeLists.txt gives it.
set(vaultclient_slow_tests
    GetCKSum.SparseFileLargerThan4GiB 240
    RunningCksum.PiecesAndCombinationsGiveTheUtilitysChecksum 240
    CksumTool.OfASparseFileLargerThan4GiB 240
    DownloadResume.KilledAtAnyMomentThenContinuedByteForByte 120
    CksumTool.LengthsPast32BitsFromEveryKindOfInput 240
    CopyFile.CopiesFilesOfFourGibibytesAndMore 240
    DownloadHttp.ThirtyTwoBitEntryReadsASourceJustBelowFourGibibytes 240
    DownloadHttp.StalledAndUnreachableServersEndWithTheClientsTimeouts 180
    Concurrency.SixteenThreadsOnTheirOwnWork 240
    HostileText.EachIsParsedOrRefusedCleanly 180
    VaultNode.MillionLevelsDeepDeletesWithoutRecursion 180
    Writer.HundredThousandLevelsRenderWithoutRecursion 180)
while(vaultclient_slow_tests)
  list(POP_FRONT vaultclient_slow_tests name seconds)
  set_tests_properties("${name}" PROPERTIES TIMEOUT ${seconds})
endwhile()
