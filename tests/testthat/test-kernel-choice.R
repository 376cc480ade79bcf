# Which way a run is fed, and with which kernels, follows from what each
# kernel set costs on this CPU: figures from a table for CPUs timed before,
# else measured once per process (src/kernel-fit.cpp). The environment
# variable DRAVELKIN_KERNEL_FIT = "measure" measures on any CPU, and
# "every" takes every set to beat the serial step everywhere. It is read
# once per process, so each mode other than this process's own runs in a
# child R. Whatever is chosen, the digest is the serial step's.

# Runs on both sides of every length that decides a route: the shortest
# block (after a run that reads the settings), a short block, a block and a
# few, a stretch of the pool and its minimum, as bytes, integers and
# doubles, each after a prefix that puts its start state elsewhere.
choice_value <- function() {
  bytes <- function(n) as.raw(sample(0:255, n, replace = TRUE))
  list("p", bytes(1024), bytes(600), bytes(4096 + 1023), bytes(3 * 4096 + 512 + 100),
       sample.int(1e9, 4096 + 3, replace = TRUE), runif(1000), bytes(2^18 + 17),
       runif(2^15 + 1))
}

# A digest of `value`, and one of `bytes` by hash_raw(), with every
# combination of instruction set and threads, each with the routes it
# reported: what the tests below check in this process and in children.
# Self-contained, for callr.
digests_by_setting <- function(value, bytes, sets, threads) {
  route_table <- function(expr) {
    routes <- list()
    old <- options(dravelkin.verbose = TRUE)
    on.exit(options(old))
    withCallingHandlers(expr, dravelkin_route = function(m) {
      routes[[length(routes) + 1]] <<- m
      invokeRestart("muffleMessage")
    })
    data.frame(bytes = vapply(routes, `[[`, 0, "bytes"),
               way = vapply(routes, `[[`, "", "way"),
               threads = vapply(routes, `[[`, 0L, "threads"),
               kernels = vapply(routes, `[[`, "", "kernels"),
               stringsAsFactors = FALSE)
  }
  runs <- list()
  for (set in sets) {
    for (n in threads) {
      old <- options(dravelkin.simd = if (identical(set, "default")) NULL else set,
                     dravelkin.threads = n)
      digest <- NULL
      raw_digest <- NULL
      routes <- route_table(digest <- dravelkin::hash(value))
      raw_routes <- route_table(raw_digest <- dravelkin::hash_raw(bytes))
      options(old)
      runs[[length(runs) + 1]] <- list(set = as.character(set), threads = n, digest = digest,
                                       raw_digest = raw_digest, routes = routes,
                                       raw_routes = raw_routes)
    }
  }
  runs
}

# The sets this CPU runs, preferred first, as the route report gives them.
usable_sets <- function() {
  withr::local_options(dravelkin.simd = NULL)
  route <- NULL
  withr::local_options(dravelkin.verbose = TRUE)
  withCallingHandlers(hash_raw(raw(2048)), dravelkin_route = function(m) {
    route <<- m
    invokeRestart("muffleMessage")
  })
  route$usable
}

# The instruction-set settings tried: none, every set this CPU runs by
# name, TRUE and FALSE.
simd_settings <- function(usable) c(list("default"), as.list(usable), list(TRUE, FALSE))

serial_digest <- function(bytes) fixture_call("fixture_serial_digest", bytes)

# What every route must be, whatever this CPU's figures: a way of the
# three, kernels named where they run and only then, the pool only for
# runs from 256 KB and on 2 threads or more, and the kernels of a forced
# set where any run.
expect_routes_sound <- function(routes, usable, forced, label) {
  expect_true(all(routes$way %in% c("serial step", "fast feed", "pool")), label = label)
  expect_identical(is.na(routes$kernels), routes$way == "serial step", label = label)
  expect_true(all(routes$kernels %in% c(NA, usable)), label = label)
  pool <- routes$way == "pool"
  expect_true(all(routes$bytes[pool] >= 2^18 & routes$threads[pool] >= 2), label = label)
  expect_true(all(routes$threads[!pool] == 1L), label = label)
  if (!is.null(forced)) {
    expect_true(all(routes$kernels %in% c(NA, forced)), label = label)
  }
}

forced_set <- function(set, default_set) {
  if (identical(set, "default")) NULL
  else if (identical(set, "TRUE")) default_set
  else if (identical(set, "FALSE")) "portable"
  else set
}

test_that("each run's way is reported, one set is chosen per process, and a forced set is honoured", {
  withr::local_seed(20261222)
  usable <- usable_sets()
  value <- choice_value()
  bytes <- as.raw(sample(0:255, 2^20 + 13, replace = TRUE))
  expected <- serial_digest(reference_stream(value))
  expected_raw <- serial_digest(bytes)
  runs <- digests_by_setting(value, bytes, simd_settings(usable), c(1, 2, 3))
  chosen <- unique(unlist(lapply(runs[vapply(runs, `[[`, "", "set") == "default"],
                                 function(run) run$routes$kernels)))
  chosen <- chosen[!is.na(chosen)]
  # One set for every run of the process, never the portable one where a
  # vector set runs; TRUE asks for that same set.
  expect_lte(length(chosen), 1)
  if (length(usable) > 1) expect_false("portable" %in% chosen)
  default_set <- if (length(chosen) == 1) chosen else NULL
  for (run in runs) {
    label <- sprintf("%s, %d threads", run$set, run$threads)
    expect_identical(run$digest, expected, label = label)
    expect_identical(run$raw_digest, expected_raw, label = label)
    forced <- forced_set(run$set, default_set)
    # Every run that reads the settings is reported, and runs of 512 bytes
    # too where kernels take them.
    reported <- run$routes$bytes
    expect_true(all(c(1024, 4096 + 1023, 2^18 + 17, 8 * (2^15 + 1)) %in% reported), label = label)
    expect_routes_sound(rbind(run$routes, run$raw_routes), usable, forced, label)
    expect_identical(run$raw_routes$bytes, 2^20 + 13, label = label)
  }
})

test_that("the measured choice and every set on every way digest as the serial step", {
  skip_on_cran()
  skip_if_not_installed("callr")
  withr::local_seed(20261223)
  usable <- usable_sets()
  value <- choice_value()
  bytes <- as.raw(sample(0:255, 2^20 + 13, replace = TRUE))
  expected <- serial_digest(reference_stream(value))
  expected_raw <- serial_digest(bytes)
  settings <- simd_settings(usable)
  for (mode in c("measure", "every")) {
    runs <- callr::r(digests_by_setting, list(value, bytes, settings, c(1, 2, 3)),
                     env = c(callr::rcmd_safe_env(), DRAVELKIN_KERNEL_FIT = mode,
                             DRAVELKIN_THREADS = ""))
    chosen <- unique(unlist(lapply(runs[vapply(runs, `[[`, "", "set") == "default"],
                                   function(run) run$routes$kernels)))
    chosen <- chosen[!is.na(chosen)]
    expect_lte(length(chosen), 1)
    # Where every set costs nothing, the preferred one is chosen.
    if (mode == "every") expect_identical(chosen, usable[1])
    default_set <- if (length(chosen) == 1) chosen else NULL
    for (run in runs) {
      label <- sprintf("%s: %s, %d threads", mode, run$set, run$threads)
      expect_identical(run$digest, expected, label = label)
      expect_identical(run$raw_digest, expected_raw, label = label)
      forced <- forced_set(run$set, default_set)
      routes <- rbind(run$routes, run$raw_routes)
      expect_routes_sound(routes, usable, forced, label)
      if (mode == "every") {
        # Every set runs every run it has blocks for: none from a block on
        # keeps the serial step, and the pool takes long runs wherever the
        # setting and the CPUs give it 2 threads.
        expect_false(any(routes$way[routes$bytes >= 4096] == "serial step"), label = label)
        if (run$threads == 1) {
          expect_true(all(routes$way[routes$bytes >= 4096] == "fast feed"), label = label)
        }
      }
    }
  }
})

test_that("DRAVELKIN_KERNEL_FIT is refused, named with its value, where it names no mode", {
  skip_on_cran()
  skip_if_not_installed("callr")
  in_child <- function() {
    outcome <- function(expr) tryCatch({
      force(expr)
      "ok"
    }, error = conditionMessage)
    c(small = outcome(dravelkin::hash(1:3)),
      long = outcome(dravelkin::hash_raw(raw(2048))),
      again = outcome(dravelkin::hash(list(raw(4096)))))
  }
  cases <- list(
    list("measured", 'DRAVELKIN_KERNEL_FIT must be "table", "measure" or "every", not "measured"'),
    list("EVERY", 'not "EVERY"'),
    list(" every ", NULL),
    list("table", NULL),
    list("", NULL)
  )
  for (case in cases) {
    outcome <- callr::r(in_child, env = c(callr::rcmd_safe_env(), DRAVELKIN_KERNEL_FIT = case[[1]]))
    label <- deparse(case[[1]])
    # Runs too short to read the settings never see the variable.
    expect_identical(outcome[["small"]], "ok", label = label)
    if (is.null(case[[2]])) {
      expect_identical(outcome[c("long", "again")], c(long = "ok", again = "ok"), label = label)
    } else {
      # Refused at every digest that reads the settings, not only the first.
      for (field in c("long", "again")) {
        expect_true(grepl(case[[2]], outcome[[field]], fixed = TRUE), label = label)
      }
    }
  }
})
