# tools/memcheck.sh sets DRAVELKIN_MEMCHECK while the suite runs under
# valgrind or the sanitizers, which make each byte of a digest tens of times
# slower: tests over gigabytes would take hours there, and prove nothing
# about memory that the small cases do not; measures of CPU time mean
# nothing there.
skip_under_memcheck <- function(what = "gigabyte-sized test") {
  checker <- Sys.getenv("DRAVELKIN_MEMCHECK")
  testthat::skip_if(nzchar(checker), paste(what, "under", checker))
}
