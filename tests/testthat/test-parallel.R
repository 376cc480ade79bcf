# Long runs go to the fast feed on the thread pool, which must give the
# digest of the serial step exactly: every thread count, every instruction
# set this CPU runs, lengths around the feed's block, stretch and ring sizes
# and around the interrupt chunks, and start states that vary with what
# came before the run. The oracle is the fixture's own serial loop over the
# stream built in R.
serial_digest <- function(bytes) fixture_call("fixture_serial_digest", bytes)

# The settings in effect when nothing is set: the default threads, and the
# instruction sets this CPU runs, best first (helper-routes.R).
default_route <- function() route_with()

# The shortest run that reads the thread settings (256 KB, as ?hash says),
# and the fast feed's block, stretch and the ring of stretches' marks that
# the wave goes round (src/fast-feed.cpp), whose edges the lengths below
# aim at. Runs from a short block on read only the instruction set, and
# runs from the shortest block take the kernels once a longer one has.
fast_route_minimum <- 2^18
shortest_block <- 512
short_block <- 1024
block <- 4096
stretch <- 3 * block
ring <- 256 * stretch

# Lengths of at least the route's minimum: just above it, on and around a
# whole number of stretches and blocks, around a turn of the ring, just
# past the first interrupt chunk, and anywhere up to a few megabytes.
run_lengths <- function(threads) {
  near <- c(-65, -1, 0, 1, 63, 64, 255, 256, 4095)
  c(fast_route_minimum + sample(c(0, 1, 7, 64, 511), 1),
    ceiling(fast_route_minimum / (stretch * threads) + 1) * stretch * threads + sample(near, 1),
    fast_route_minimum + sample(1:40, 1) * block + sample(near, 1),
    ring + sample(0:2, 1) * stretch + sample(near, 1),
    2^22 * threads + sample(near, 1),
    sample(fast_route_minimum:(5 * fast_route_minimum), 1))
}

run_bytes <- function(n, kind) {
  switch(kind,
    random = as.raw(sample(0:255, n, replace = TRUE)),
    zero = raw(n),
    ones = as.raw(rep(0xff, n)))
}

# Doubles with every special pattern sprinkled in: NA, NaN, NaN and NA with
# other payload or sign bits, and both zeros.
special_doubles <- c(NA_real_, NaN, -0, 0,
                     readBin(as.raw(c(1, 0, 0, 0, 0, 0, 0xf8, 0xff)), "double"),
                     readBin(as.raw(c(0xa2, 0x07, 0, 0, 1, 0, 0xf0, 0xff)), "double"))
run_doubles <- function(n) {
  x <- runif(n)
  x[sample.int(n, max(1, n %/% 50))] <- sample(special_doubles, max(1, n %/% 50), replace = TRUE)
  x
}

random_prefix <- function() {
  paste(rep("p", sample(0:40, 1)), collapse = "")
}

test_that("long runs digest as the serial step at every thread count and instruction set", {
  skip_on_cran()
  withr::local_seed(20261220)
  memcheck <- nzchar(Sys.getenv("DRAVELKIN_MEMCHECK"))
  defaults <- default_route()
  # Every set this CPU runs, on one thread (the fast feed or the serial
  # step), two (the pool or the serial step) and up to the default.
  thread_counts <- seq_len(if (memcheck) 3 else max(3, defaults$threads))
  sets <- defaults$usable
  if (memcheck) sets <- sets[c(1, length(sets))]
  kinds <- c("random", "zero", "ones")
  for (set in sets) {
    for (threads in thread_counts) {
      withr::local_options(dravelkin.threads = threads, dravelkin.simd = set)
      lengths <- run_lengths(threads)
      if (memcheck) lengths <- lengths[c(1, 3)]
      for (i in seq_along(lengths)) {
        n <- lengths[[i]]
        kind <- kinds[(i + threads) %% 3 + 1]
        label <- sprintf("%s, %d threads, %s bytes of %s", set, threads, format(n), kind)
        bytes <- run_bytes(n, kind)
        expect_identical(hash_raw(bytes), serial_digest(bytes), label = label)
        # A prefix of its own length puts the run's start state anywhere.
        value <- list(random_prefix(), bytes)
        expect_identical(hash(value), serial_digest(reference_stream(value)), label = label)
      }
      ints <- list(random_prefix(), sample.int(1e9, lengths[[2]] %/% 4, replace = TRUE),
                   sample(c(TRUE, FALSE, NA), lengths[[1]] %/% 4 + 3, replace = TRUE))
      expect_identical(hash(ints), serial_digest(reference_stream(ints)),
                       label = paste(set, threads, "threads, integers and logicals"))
      doubles <- list(random_prefix(), run_doubles(lengths[[2]] %/% 8 + 1))
      expect_identical(hash(doubles), serial_digest(reference_stream(doubles)),
                       label = paste(set, threads, "threads, doubles"))
    }
  }
})

test_that("runs from a short block to the pool's minimum digest as the serial step on every instruction set", {
  withr::local_seed(20261221)
  withr::local_options(dravelkin.threads = 3)
  near <- c(-1, 0, 1, 31, 32, 33, 511)
  # Around one short block and a few, one block and a few, and the longest
  # run that stays off the pool; each with a prefix that varies the start.
  lengths <- c(short_block + near, 3 * short_block + near, block + short_block + near,
               5 * block + sample(0:(3 * short_block), 3), fast_route_minimum - 1)
  for (set in default_route()$usable) {
    withr::local_options(dravelkin.simd = set)
    for (n in lengths) {
      label <- sprintf("%s, %s bytes", set, format(n))
      bytes <- run_bytes(n, "random")
      expect_identical(hash_raw(bytes), serial_digest(bytes), label = label)
      value <- list(random_prefix(), bytes, sample.int(1e9, n %/% 4 + 1),
                    run_doubles(n %/% 8 + 1))
      expect_identical(hash(value), serial_digest(reference_stream(value)), label = label)
    }
    # Shorter runs after a longer one, around the shortest block.
    for (n in shortest_block + c(-1, 0, 1, 17, 511)) {
      value <- list(random_prefix(), run_bytes(2000, "random"), run_bytes(n, "random"),
                    sample.int(1e9, n %/% 4 + 1), run_doubles(n %/% 8 + 1))
      expect_identical(hash(value), serial_digest(reference_stream(value)),
                       label = sprintf("%s, %s bytes after a longer run", set, format(n)))
    }
    # A data frame of short columns, each a short block and a part, with
    # factor codes and row names of the shortest block and a part after
    # them; and ALTREP vectors read region by region.
    frame <- data.frame(x = run_doubles(150), y = run_doubles(150), f = gl(3, 50))
    expect_identical(hash(frame), serial_digest(reference_stream(frame)), label = set)
    bytes <- run_bytes(3 * short_block + 5, "random")
    expect_identical(hash(counting_raw(bytes)), serial_digest(reference_stream(bytes)),
                     label = set)
    expect_identical(hash(list("x", 7L:2000L)),
                     serial_digest(reference_stream(list("x", as.integer(seq(7, 2000))))),
                     label = set)
  }
})

test_that("long ALTREP vectors read into the threads' buffer digest as the serial step", {
  skip_on_cran()
  withr::local_seed(1)
  # Two whole regions of the threads' buffer (src/hash.cpp) and a part.
  n <- 2 * 2^21 + 17
  bytes <- as.raw(sample(0:255, n, replace = TRUE))
  sequence <- 5L:(5L + as.integer(n))
  # The same integers built without ALTREP, since any arithmetic on the
  # sequence would expand it.
  plain <- as.integer(seq(5, 5 + n))
  for (threads in unique(c(1, 3, max(3, default_route()$threads)))) {
    withr::local_options(dravelkin.threads = threads)
    # hash_raw() reads ALTREP bytes its own way, serially.
    expect_identical(hash_raw(counting_raw(bytes)), hash_raw(bytes))
    expect_identical(hash_raw(bytes), serial_digest(bytes))
    expect_identical(hash(counting_raw(bytes)), serial_digest(reference_stream(bytes)))
    expect_identical(hash(list("x", sequence)), serial_digest(reference_stream(list("x", plain))))
    expect_false(fixture_call("fixture_in_memory", sequence))
  }
})

test_that("the route report names what ran: the threads an ALTREP vector's regions were handed", {
  skip_on_cran()
  threads <- most_threads()
  skip_if(threads < 2, "no setting starts a thread on this machine")
  withr::local_options(dravelkin.threads = threads)
  # The same 4 MB, read whole and in reads of 10 KB, each shorter than two
  # of the pool's stretches: regions are filled from several reads, so
  # both take the pool, on no more threads than asked, and say so alike.
  whole <- routes_during(hash(counting_raw(NULL, length = 2^22)))[[1]]
  short <- routes_during(hash(counting_raw(NULL, length = 2^22, max_read = 1e4)))[[1]]
  expect_identical(whole$way, "pool")
  expect_true(whole$threads >= 2 && whole$threads <= threads)
  expect_identical(short[c("way", "threads", "kernels")], whole[c("way", "threads", "kernels")])
  expect_identical(hash(counting_raw(NULL, length = 2^22, max_read = 1e4)),
                   hash(counting_raw(NULL, length = 2^22)))
  # A vector in memory takes every thread asked for.
  expect_identical(routes_during(hash(raw(2^22)))[[1]]$threads, threads)
})

test_that("a failing ALTREP read among threads leaves an ordinary R error", {
  skip_on_cran()
  withr::local_options(dravelkin.threads = 3)
  x <- counting_raw(NULL, fail_at = 3e6, length = 4e6)
  err <- caught(hash(list(1L, x)))
  expect_identical(conditionMessage(err), "fixture read failed at 3000000")
  expect_identical(hash(1L), "ca6338a99ed72948f30f3069300c4598")
})

test_that("thread settings are read only for long runs, and refused, named with their value, when unusable", {
  long <- raw(2^21)
  medium <- raw(2^17)
  # Each case: options, environment, and what the error must name.
  cases <- list(
    list(list(dravelkin.threads = 0), NULL, "dravelkin\\.threads.*not 0"),
    list(list(dravelkin.threads = 2.5), NULL, "dravelkin\\.threads.*not 2\\.5"),
    list(list(dravelkin.threads = Inf), NULL, "dravelkin\\.threads.*not Inf"),
    list(list(dravelkin.threads = -Inf), NULL, "dravelkin\\.threads.*not -Inf"),
    list(list(dravelkin.threads = NA_real_), NULL, "dravelkin\\.threads.*not NA"),
    list(list(dravelkin.threads = "2"), NULL, 'dravelkin\\.threads.*not "2"'),
    list(list(dravelkin.threads = 1:2), NULL, "dravelkin\\.threads.*not c\\(1L, 2L\\)"),
    list(list(dravelkin.simd = 1), NULL, "dravelkin\\.simd"),
    list(list(dravelkin.simd = NA), NULL, "dravelkin\\.simd"),
    list(list(dravelkin.simd = "avx512"), NULL, 'dravelkin\\.simd.*not "avx512"'),
    list(list(dravelkin.simd = "AVX2"), NULL, 'dravelkin\\.simd.*not "AVX2"'),
    list(list(dravelkin.simd = ""), NULL, 'dravelkin\\.simd.*not ""'),
    list(list(dravelkin.verbose = "yes"), NULL, "dravelkin\\.verbose.*TRUE or FALSE"),
    list(list(), c(DRAVELKIN_THREADS = "abc"), 'DRAVELKIN_THREADS.*not "abc"'),
    list(list(), c(DRAVELKIN_THREADS = "0"), 'DRAVELKIN_THREADS.*not "0"'),
    list(list(), c(DRAVELKIN_THREADS = "3.5"), 'DRAVELKIN_THREADS.*not "3\\.5"'),
    # A bad variable is found even where the option wins.
    list(list(dravelkin.threads = 2), c(DRAVELKIN_THREADS = "-1"), 'DRAVELKIN_THREADS.*not "-1"')
  )
  for (case in cases) {
    unset <- list(dravelkin.threads = NULL, dravelkin.simd = NULL, dravelkin.verbose = NULL)
    withr::local_options(c(unset, case[[1]]))
    withr::local_envvar(if (is.null(case[[2]])) c(DRAVELKIN_THREADS = NA) else case[[2]])
    label <- paste(deparse(case[1:2]), collapse = "")
    expect_identical(hash(1:3), "490661974314b55bcc64a2c4f170f85b", label = label)
    expect_error(hash_raw(long), case[[3]], label = label)
    expect_error(hash(long), case[[3]], label = label)
    # A run below 256 KB reads the instruction set and verbose options only,
    # so a bad thread setting leaves it alone.
    if (grepl("THREADS|threads", case[[3]])) {
      expect_identical(hash_raw(medium), serial_digest(medium), label = label)
    } else {
      expect_error(hash(medium), case[[3]], label = label)
    }
  }
  # Whole numbers beyond any count of CPUs are cut down, never converted as
  # they are; a set this CPU may lack digests on the best it has; an empty
  # variable is unset.
  settings <- list(list(dravelkin.threads = 1e19, dravelkin.simd = "avx2"),
                   list(dravelkin.threads = 2^31, dravelkin.simd = "sse2"),
                   list(dravelkin.threads = NULL, dravelkin.simd = "portable"))
  for (setting in settings) {
    withr::local_options(setting)
    withr::local_envvar(DRAVELKIN_THREADS = "")
    expect_identical(hash_raw(long), serial_digest(long), label = deparse(setting))
  }
})

test_that("each long vector takes the route its settings give, and an option picks any set this CPU runs", {
  skip_on_cran()
  usable <- default_route()$usable
  expect_identical(usable[length(usable)], "portable")
  withr::local_envvar(DRAVELKIN_THREADS = NA)
  # A setting is cut down to the threads this process may use, which may be
  # fewer than asked for below.
  most <- most_threads()
  at_three <- list()
  for (set in usable) {
    # How this set feeds a vector of `bytes` alone at `threads` threads, as
    # the package reports it. Which set takes which way is the CPU's (its
    # costs come from a table or a measurement): the vectors of one digest
    # must each take the way they take alone, and the pool, once a thread
    # count takes it, must stay taken with more threads.
    alone <- function(bytes, threads = 1) route_with(threads = threads, simd = set, bytes = bytes)$way
    pool_ways <- vapply(1:3, function(threads) alone(2^22, threads), "")
    label <- paste(set, most, "threads at most")
    expect_true(all(pool_ways %in% c("fast feed", "serial step", "pool")), label = label)
    expect_false(pool_ways[1] == "pool", label = label)
    expect_false(any(diff(pool_ways == "pool") < 0), label = label)
    one_thread <- c(alone(1024), alone(2^18 - 1), alone(2^18))
    expect_true(all(one_thread %in% c("fast feed", "serial step")), label = label)
    for (threads in 1:3) {
      withr::local_options(dravelkin.threads = threads, dravelkin.simd = set)
      routes <- routes_during(hash(list(raw(1023), raw(1024), raw(2^18 - 1), raw(2^18),
                                        runif(2^15), raw(511), raw(600))))
      label <- paste(set, threads, "threads asked,", most, "at most")
      # The first raw vector is not reported: it is too short to read the
      # settings. Nor is raw(511), too short for any block; raw(600), read
      # after the settings, is reported where this set's kernels take it.
      bytes <- vapply(routes, `[[`, 0, "bytes")
      ride_along <- routes[bytes == 600]
      routes <- routes[bytes != 600]
      expect_identical(vapply(routes, `[[`, 0, "bytes"), c(1024, 2^18 - 1, 2^18, 2^18), label = label)
      expect_true(length(ride_along) <= 1 && all(vapply(ride_along, `[[`, "", "way") == "fast feed"),
                  label = label)
      # Below 256 KB, never the pool.
      taken <- min(threads, most)
      pooled <- pool_ways[threads] == "pool"
      way <- if (pooled) "pool" else one_thread[3]
      expect_identical(vapply(routes, `[[`, "", "way"),
                       c(one_thread[1:2], way, if (pooled) "pool" else alone(2^18)), label = label)
      expect_identical(routes[[2]]$threads, 1L, label = label)
      expect_identical(routes[[3]]$threads, if (pooled) taken else 1L, label = label)
      expect_identical(routes[[3]]$kernels, if (way == "serial step") NA_character_ else set,
                       label = label)
      if (threads == 3) at_three[[set]] <- routes[[3]][c("way", "threads", "kernels")]
    }
  }
  # TRUE is the best set, FALSE the portable one; a name this CPU lacks
  # falls back to the best it runs among the sets after it. Each takes the
  # route of its set above. Where that is the serial step (too few CPUs for
  # the set's pool) the report names no kernels, and what is left to see is
  # that the option does not take another set's route.
  route_for <- function(simd) {
    route_with(threads = 3, simd = simd, bytes = 2^18)[c("way", "threads", "kernels")]
  }
  expect_identical(route_for(TRUE), at_three[[usable[1]]])
  expect_identical(route_for(FALSE), at_three[["portable"]])
  expect_identical(route_for("avx2"), at_three[[usable[1]]])
  expect_identical(route_for("sse2"), at_three[[if ("sse2" %in% usable) "sse2" else "portable"]])
})

test_that("a forked child digests long runs without the parent's threads", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("callr")
  withr::local_seed(2)
  bytes <- as.raw(sample(0:255, 3 * 2^20, replace = TRUE))
  # The forks run in a child R: forked children that a session leaves
  # behind make R's parallel package complain when that session exits.
  digests <- callr::r(function(bytes) {
    options(dravelkin.threads = 3)
    # The parent's pool exists before the fork; the children must not wait
    # for its threads.
    parent <- dravelkin::hash_raw(bytes)
    children <- parallel::mclapply(1:2, function(i) dravelkin::hash_raw(bytes), mc.cores = 2)
    c(parent, unlist(children))
  }, list(bytes))
  expect_identical(digests, rep(serial_digest(bytes), 3))
})
