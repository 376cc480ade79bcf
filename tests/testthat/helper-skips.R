# tools/memcheck.sh sets DRAVELKIN_MEMCHECK while the suite runs under
# valgrind or the sanitizers, which make each byte of a digest tens of times
# slower: tests over gigabytes would take hours there, and prove nothing
# about memory that the small cases do not; measures of CPU time mean
# nothing there.
skip_under_memcheck <- function(what = "gigabyte-sized test") {
  checker <- Sys.getenv("DRAVELKIN_MEMCHECK")
  testthat::skip_if(nzchar(checker), paste(what, "under", checker))
}

# For what valgrind alone cannot run: digests of hundreds of megabytes
# (minutes each there, where the sanitizers take seconds), and routes of
# native children. valgrind shows the package a CPU of its own (its
# emulated cpuid), whose kernels the package then times under valgrind and
# finds slow: a child started natively takes its routes from the real CPU,
# so this process's routes do not predict a native child's there.
skip_under_valgrind <- function(what) {
  testthat::skip_if(identical(Sys.getenv("DRAVELKIN_MEMCHECK"), "valgrind"),
                    paste(what, "under valgrind"))
}
