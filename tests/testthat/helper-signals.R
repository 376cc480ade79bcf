# Signals that arrive during a threaded digest. R's handlers for SIGPIPE,
# SIGUSR1 and SIGUSR2 leave R's thread by a jump from wherever it is (an R
# error; R's clean-up and exit), so each trial sends one at a random moment
# of a digest on four threads and then checks that the process goes on (or
# ends) as if the digest had been elsewhere: later digests right, no hang.
# tools/signal-trials.R runs many more trials of the same.

# Each value takes the pool: a plain vector, an ALTREP one read in regions,
# and a data frame of long columns.
signal_values <- list(
  plain = quote(rep(as.raw(0:250), length.out = 2^28)),
  altrep = quote(seq_len(1e8)),
  frame = quote(data.frame(a = as.double(seq_len(1e7)), b = rep(c(TRUE, FALSE, NA), length.out = 1e7),
                           c = rev(seq_len(1e7)) + 0L))
)

# A second value, digested after each signal, whose digest the parent knows.
signal_check_value <- quote(rep(as.raw(1:7), length.out = 2^24))

# Sends `signal` to this process after `delay` seconds from a shell in the
# background, which then creates `sent` so that the process can wait for
# the signal to have been sent (and so handled, on its next system call).
# Passed to each child, since callr runs a function without its enclosure.
signal_later <- function(signal, delay, sent) {
  system(sprintf("(sleep %.4f; kill -s %s %d; : > '%s') >/dev/null 2>&1 &", delay, signal,
                 Sys.getpid(), sent))
}

# SIGPIPE only raises an R error: one child runs every trial in turn and
# answers, for each, the digests of the value and of the check value taken
# right after the signal was handled.
sigpipe_child <- function(build, check_build, trials, seed, signal_later) {
  set.seed(seed)
  x <- eval(build)
  check <- eval(check_build)
  options(dravelkin.threads = 4)
  took <- system.time(dravelkin::hash(x))[["elapsed"]]
  digests <- matrix("", trials, 2)
  outcomes <- character(trials)
  for (i in seq_len(trials)) {
    sent <- tempfile()
    signal_later("PIPE", stats::runif(1, 0, 1.2 * took), sent)
    outcomes[i] <- tryCatch({
      dravelkin::hash(x)
      "finished"
    }, error = function(e) conditionMessage(e))
    # The signal may come after the digest: it is taken here instead.
    while (!file.exists(sent)) tryCatch(Sys.sleep(0.002), error = function(e) NULL)
    tryCatch(Sys.sleep(0.002), error = function(e) NULL)
    unlink(sent)
    digests[i, ] <- c(dravelkin::hash(x), dravelkin::hash_raw(check))
  }
  list(digests = digests, outcomes = outcomes)
}

# SIGUSR1 and SIGUSR2 end the process through R's clean-up, which runs
# .Last for SIGUSR1 (and saves the workspace, so the child works in a
# scratch directory): there .Last digests the check value and writes it.
quitting_child <- function(build, check_build, signal, delay, out, signal_later) {
  setwd(dirname(out))
  check <- eval(check_build)
  assign(".Last", function() {
    writeLines(dravelkin::hash_raw(check), out)
  }, envir = globalenv())
  x <- eval(build)
  options(dravelkin.threads = 4)
  signal_later(signal, delay, tempfile())
  for (i in 1:50) dravelkin::hash(x)
  "finished"
}

# Where gdb is at hand, the threads' stacks of a hung child, kept in a file
# so that a hang can be told apart from R's own exit (its handlers for
# SIGUSR1 and SIGUSR2 call exit() from inside the signal handler).
stacks_of <- function(pid) {
  if (!nzchar(Sys.which("gdb"))) return("")
  path <- tempfile(sprintf("dravelkin-hung-%d-", pid), fileext = ".txt")
  system2("gdb", c("-p", pid, "-batch", "-ex", shQuote("thread apply all bt 20")),
          stdout = path, stderr = path)
  paste("(stacks in", path, ")")
}

# The time one digest of each value takes here, at four threads.
digest_seconds <- function(build) {
  callr::r(function(build) {
    x <- eval(build)
    options(dravelkin.threads = 4)
    system.time(dravelkin::hash(x))[["elapsed"]]
  }, list(build))
}

# Runs `trials` SIGPIPE trials of each value in one child per value and
# `quitting_trials` of SIGUSR1 and of SIGUSR2 in a child each; answers a
# data frame of the trials that went wrong (an empty one when all went
# right): value, signal, what happened.
run_signal_trials <- function(trials, quitting_trials, values = signal_values, limit = 60) {
  wrong <- data.frame(value = character(), signal = character(), what = character())
  note <- function(value, signal, what) {
    wrong[nrow(wrong) + 1, ] <<- list(value, signal, what)
  }
  check_digest <- dravelkin::hash_raw(eval(signal_check_value))
  for (name in names(values)) {
    build <- values[[name]]
    digest <- dravelkin::hash(eval(build))
    child <- callr::r_bg(sigpipe_child, list(build, signal_check_value, trials, sample.int(1e6, 1), signal_later))
    child$wait(1000 * limit * (1 + trials / 10))
    if (child$is_alive()) {
      child$kill()
      note(name, "PIPE", "hung")
    } else {
      result <- tryCatch(child$get_result(), error = function(e) NULL)
      if (is.null(result)) {
        note(name, "PIPE", "child failed")
      } else {
        bad <- which(result$digests[, 1] != digest | result$digests[, 2] != check_digest)
        for (i in bad) note(name, "PIPE", paste("wrong digest after", result$outcomes[i]))
        odd <- setdiff(result$outcomes, c("finished", "ignoring SIGPIPE signal"))
        for (o in odd) note(name, "PIPE", paste("outcome", o))
      }
    }
    took <- digest_seconds(build)
    for (signal in c("USR1", "USR2")) {
      for (i in seq_len(quitting_trials)) {
        dir <- tempfile("dravelkin-signal-")
        dir.create(dir)
        out <- file.path(dir, "check.txt")
        errors <- file.path(dir, "stderr.txt")
        child <- callr::r_bg(quitting_child, list(build, signal_check_value, signal,
                                                  stats::runif(1, 0, 1.2 * took), out, signal_later),
                             stderr = errors)
        child$wait(1000 * limit)
        if (child$is_alive()) {
          note(name, signal, paste("hung", stacks_of(child$get_pid())))
          child$kill()
        } else if (signal == "USR1" && !identical(tryCatch(readLines(out), error = function(e) ""),
                                                  check_digest)) {
          # What the child said on its way out tells why.
          said <- tryCatch(readLines(errors), error = function(e) character())
          note(name, signal, paste(c("wrong or missing digest in .Last", utils::tail(said, 5)),
                                   collapse = " | "))
        }
        unlink(dir, recursive = TRUE)
      }
    }
  }
  wrong
}
