# Each case runs in a child R. The child builds its input with a sentinel
# whose finalizer shows when the input is collected, says "start" and digests
# it; the test interrupts it half a second later, as Ctrl-C would. Every input
# takes several seconds to digest in full, so a call that ends within two
# seconds was stopped by the interrupt, not by finishing.
interrupt_cases <- list(
  "hash() of 1:3e9" = quote({
    x <- 1:3e9
    attr(x, "sentinel") <- sentinel
    digest <- function() dravelkin::hash(x)
  }),
  # A compact sequence in a list, read in regions for the pool, and caught
  # first by a handler whose frame holds the list as an argument: a guard
  # that kept the jump's value would keep the list alive.
  "hash() of list(1:3e9) on 4 threads" = quote({
    x <- list(1:3e9)
    attr(x, "sentinel") <- sentinel
    options(dravelkin.threads = 4)
    digest_argument <- function(v) tryCatch(dravelkin::hash(v), interrupt = function(e) stop(e))
    digest <- function() digest_argument(x)
  }),
  # One string of a gigabyte is fed in pieces, with checks between them. The
  # kernels take each piece in well under a second, so the vector holds the
  # string eight times (one string in memory).
  "hash() of a 1e9-byte string" = quote({
    x <- rep(strrep("a", 1e9), 8)
    attr(x, "sentinel") <- sentinel
    options(dravelkin.threads = 1)
    digest <- function() dravelkin::hash(x)
  }),
  # This one and the 4e9 bytes below run on one thread, whose kernels take
  # seconds for their 4 GB: the default threads can finish them within the
  # half second before the interrupt, which then lands after the call.
  "hash() of 5e8 plain doubles" = quote({
    x <- as.double(seq_len(5e8))
    x[1] <- 0.5
    attr(x, "sentinel") <- sentinel
    options(dravelkin.threads = 1)
    digest <- function() dravelkin::hash(x)
  }),
  "hash() of a long list" = quote({
    x <- rep(list(as.double(1:1000)), 1e6)
    attr(x, "sentinel") <- sentinel
    digest <- function() dravelkin::hash(x)
  }),
  # Each value counts for its tag and attribute lookups, and each string for
  # its bytes: without that, these two would never reach a check.
  "hash() of a list of 2e8 empty vectors" = quote({
    x <- rep(list(integer()), 2e8)
    attr(x, "sentinel") <- sentinel
    digest <- function() dravelkin::hash(x)
  }),
  "hash() of 3e8 short strings" = quote({
    x <- rep(c("a", "bc"), 1.5e8)
    attr(x, "sentinel") <- sentinel
    digest <- function() dravelkin::hash(x)
  }),
  # The raw digest's loop runs under a guard, whose continuation must not
  # keep the jump's value: here a handler's frame that holds the vector.
  "hash_raw() of 4e9 plain bytes" = quote({
    x <- raw(4e9)
    attr(x, "sentinel") <- sentinel
    options(dravelkin.threads = 1)
    digest_argument <- function(v) tryCatch(dravelkin::hash_raw(v), interrupt = function(e) stop(e))
    digest <- function() digest_argument(x)
  }),
  # The interval between checks grows with the threads in use, which are
  # never more than the CPUs, whatever is asked for. On 15 threads each
  # vector takes well under a second, so the list holds it four times.
  "hash() of 4 x 4e9 plain bytes, 1024 threads asked for" = quote({
    x <- rep(list(raw(4e9)), 4)
    attr(x, "sentinel") <- sentinel
    options(dravelkin.threads = 1024)
    digest <- function() dravelkin::hash(x)
  }),
  "hash() of 4 x 5e8 plain doubles, 1024 threads asked for" = quote({
    doubles <- as.double(seq_len(5e8))
    doubles[1] <- 0.5
    x <- rep(list(doubles), 4)
    rm(doubles)
    attr(x, "sentinel") <- sentinel
    options(dravelkin.threads = 1024)
    digest <- function() dravelkin::hash(x)
  }),
  "hash_raw() of 2^33 ALTREP bytes" = quote({
    fixture <- dyn.load(fixture_path)
    x <- .Call(getNativeSymbolInfo("fixture_counting_raw", fixture), NULL, -1, sentinel, -1, 2^33, 0, NULL)
    digest <- function() dravelkin::hash_raw(x)
  })
)

interrupted_child <- function(build, fixture_path) {
  collected <- FALSE
  sentinel <- new.env()
  reg.finalizer(sentinel, function(e) collected <<- TRUE)
  eval(build)
  rm(sentinel)
  cat("start\n")
  started <- Sys.time()
  interrupted_at <- NA
  outcome <- tryCatch({
    digest()
    "finished"
  }, interrupt = function(e) {
    interrupted_at <<- as.numeric(Sys.time())
    "interrupted"
  })
  seconds <- as.numeric(Sys.time() - started, units = "secs")
  rm(x, digest)
  gc()
  # After the interrupt, digests on the pool too come out right.
  options(dravelkin.threads = 4)
  long <- rep(as.raw(1:7), length.out = 2^24)
  list(outcome = outcome, seconds = seconds, collected = collected, interrupted_at = interrupted_at,
       after = c(dravelkin::hash(list(a = 1L, b = list("b"))), dravelkin::hash_raw(charToRaw("abc")),
                 dravelkin::hash_raw(long), dravelkin::hash(list(long, seq_len(1e7)))))
}

test_that("Ctrl-C stops a long digest inside the call, releases its input and leaves R working", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_under_memcheck()
  fixture_path <- fixture_dll()[["path"]]
  long <- rep(as.raw(1:7), length.out = 2^24)
  after <- c("7dde3d9c54ff54da9144e0b6c67a3556", "e71fa2190541574bafd5a0b52881df7f",
             withr::with_options(list(dravelkin.threads = 1),
                                 c(hash_raw(long), hash(list(long, seq_len(1e7))))))
  for (name in names(interrupt_cases)) {
    child <- callr::r_bg(interrupted_child, list(interrupt_cases[[name]], fixture_path))
    # Wait until the digest has begun, then interrupt it.
    deadline <- Sys.time() + 120
    while (!any(grepl("start", child$read_output_lines())) && child$is_alive() && Sys.time() < deadline) {
      child$poll_io(100)
    }
    Sys.sleep(0.5)
    sent_at <- as.numeric(Sys.time())
    child$interrupt()
    child$wait(120 * 1000)
    result <- child$get_result()
    expect_identical(result$outcome, "interrupted", label = name)
    expect_lt(result$seconds, 2, label = name)
    # A check comes every few tens of milliseconds at any setting; the
    # margin is for a machine busy with other work.
    expect_lt(result$interrupted_at - sent_at, 1, label = name)
    expect_true(result$collected, label = name)
    expect_identical(result$after, after, label = name)
  }
})
