# Some expectations are about how a UTF-8 session prints text (characters
# of no width, the README's output). Such a test switches its own character
# type to a UTF-8 locale for its duration, whatever the session started
# with (a fresh login often has none, which means the C locale), and skips
# where the machine has no UTF-8 locale at all.
local_utf8_locale <- function(frame = parent.frame()) {
  if (isTRUE(l10n_info()[["UTF-8"]])) return(invisible())
  for (name in c("C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8")) {
    old <- Sys.getlocale("LC_CTYPE")
    if (suppressWarnings(nzchar(Sys.setlocale("LC_CTYPE", name)))) {
      withr::defer(Sys.setlocale("LC_CTYPE", old), envir = frame)
      return(invisible())
    }
  }
  testthat::skip("needs a UTF-8 locale, and this machine has none")
}
