# tools/memcheck.sh sets DRAVELKIN_MEMCHECK while the suite runs under
# valgrind or the sanitizers, which make each byte of a digest tens of times
# slower: tests over gigabytes would take hours there, and prove nothing
# about memory that the small cases do not.
skip_under_memcheck <- function() {
  checker <- Sys.getenv("DRAVELKIN_MEMCHECK")
  testthat::skip_if(nzchar(checker), paste("gigabyte-sized test under", checker))
}
