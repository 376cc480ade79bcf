# A long ALTREP vector on the pool is read by R's thread into a ring of
# regions while the workers digest the regions before (src/hash.cpp), one
# pool call per 64 MB. Around the ring's edges (a region of 64 stretches of
# 12 KB, or an eighth of a shorter vector, four regions, a call of 5461
# stretches) and with region reads that return less than asked, the digest
# must be that of the same vector in memory; a read that fails in the
# middle leaves an ordinary error, frees the vector and leaves the next
# digests right. The ring is kept between digests, and a digest that a
# region read runs must leave it alone.
ring_stretch <- 3 * 4096
ring_region <- 64 * ring_stretch
ring_call <- 5461 * ring_stretch

generated_raw <- function(n) as.raw(rep_len(0:255, n))

# Each test runs on the kernels that take the pool here (helper-routes.R),
# so that the ring is read also where the measured costs would keep a run
# off the pool (under valgrind).

test_that("ALTREP vectors read through the ring digest as the same vectors in memory", {
  skip_on_cran()
  lengths <- c(2^18, ring_region - 1, ring_region + ring_stretch + 1, 4 * ring_region,
               5 * ring_region + 2 * ring_stretch + 7)
  for (threads in unique(c(2, 4, most_threads()))) {
    withr::local_options(dravelkin.threads = threads, dravelkin.simd = pool_set())
    for (n in lengths) {
      for (max_read in c(-1, 1000)) {
        label <- sprintf("%d threads, %s bytes, reads of at most %d", threads, format(n), max_read)
        altrep <- counting_raw(NULL, max_read = max_read, length = n)
        expect_identical(hash(list(1L, altrep)), hash(list(1L, generated_raw(n))), label = label)
      }
    }
    # Read through the ring, it takes the pool wherever the same bytes in
    # memory do (the kernels' costs decide that, and differ by machine).
    in_memory <- routes_during(hash(generated_raw(4 * ring_region)))[[1]]
    route <- routes_during(hash(counting_raw(NULL, length = 4 * ring_region)))[[1]]
    expect_identical(route$way, in_memory$way, label = paste(threads, "threads"))
    # Integers (a compact sequence) whose stretches end inside an element's
    # region read, and a piece after the last whole stretch.
    n <- 4 * ring_region / 4 + 1001
    expect_identical(hash(list("x", 7L:(6L + n))), hash(list("x", as.integer(seq(7, 6 + n)))),
                     label = paste(threads, "threads, a compact sequence"))
  }
})

test_that("digests that a region read runs while the ring is in use are right, and so is the outer one", {
  skip_on_cran()
  withr::local_options(dravelkin.threads = max(2, most_threads()), dravelkin.simd = pool_set())
  n <- 2^18 + 5
  inner <- character()
  digest_inside <- function() {
    inner[[length(inner) + 1]] <<- hash(list(7L:(6L + 2^16), counting_raw(NULL, length = n)))
  }
  outer <- hash(counting_raw(NULL, length = n, on_read = digest_inside))
  expect_identical(outer, hash(generated_raw(n)))
  expect_gt(length(inner), 1)
  expect_identical(unique(inner), hash(list(as.integer(seq(7, 6 + 2^16)), generated_raw(n))))
  # The ring that the outer digest kept is whole for the next one.
  expect_identical(hash(counting_raw(NULL, length = 4 * ring_region)),
                   hash(generated_raw(4 * ring_region)))
})

test_that("a vector longer than one call of the ring digests as in memory", {
  skip_on_cran()
  skip_under_memcheck("a test over 70 MB")
  n <- ring_call + 2 * ring_stretch + 5
  withr::local_options(dravelkin.threads = max(2, most_threads()), dravelkin.simd = pool_set())
  expect_identical(hash(counting_raw(NULL, length = n)), hash(generated_raw(n)))
})

test_that("a region read that fails while the workers digest leaves an ordinary error and a whole pool", {
  skip_on_cran()
  withr::local_options(dravelkin.threads = max(2, most_threads()), dravelkin.simd = pool_set())
  after <- hash(generated_raw(3 * ring_region))
  # In the first region, after a few regions, and in a second call.
  fail_at <- c(1000, 3 * ring_region + 17, if (!nzchar(Sys.getenv("DRAVELKIN_MEMCHECK"))) ring_call + 5)
  for (at in fail_at) {
    finalized <- FALSE
    err <- local({
      sentinel <- new.env()
      reg.finalizer(sentinel, function(e) finalized <<- TRUE)
      x <- counting_raw(NULL, fail_at = at, sentinel = sentinel, length = at + 2 * ring_call)
      caught(hash(list(1L, x)))
    })
    expect_identical(conditionMessage(err), sprintf("fixture read failed at %.0f", at))
    gc()
    expect_true(finalized, label = paste("failing at", at, "collected"))
    expect_identical(hash(generated_raw(3 * ring_region)), after, label = paste("after failing at", at))
    expect_identical(hash(1L), "ca6338a99ed72948f30f3069300c4598")
  }
})
