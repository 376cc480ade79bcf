# Sends SIGPIPE, SIGUSR1 and SIGUSR2 at random moments of threaded digests
# of a plain, an ALTREP and a data-frame value, many times (the suite's
# test-signals.R does a few of each), and prints what went wrong: a later
# digest that is not right, a process that hung. Against the installed
# dravelkin; run from the package root:
#   Rscript tools/signal-trials.R [TRIALS]
trials <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(trials)) trials <- 200
source(file.path("tests", "testthat", "helper-signals.R"))
started <- Sys.time()
wrong <- run_signal_trials(trials = trials, quitting_trials = trials)
cat(sprintf("%d trials of each signal on each of %s, in %.0f s\n", trials,
            paste(names(signal_values), collapse = ", "),
            as.numeric(Sys.time() - started, units = "secs")))
if (nrow(wrong) > 0) {
  print(wrong)
  # The stacks of hung children, kept where gdb is at hand, go before the
  # session's temporary folder that holds them is removed.
  for (path in sub(".*stacks in (.*) \\)$", "\\1", grep("stacks in", wrong$what, value = TRUE))) {
    cat("\n== ", path, "\n", sep = "")
    writeLines(readLines(path))
  }
  quit(status = 1)
}
cat("no wrong digest, no hang\n")
