# The walk gathers a value's short pieces (tags, lengths, strings, short
# vectors) into a window of one 4 KB block that the kernels take whole, after
# its first 512 bytes have gone straight to the lanes. Each piece may end
# anywhere in the window, or past its block, and a string of a block or
# more bypasses it: the digest must be the serial step's over the stream
# built in R, at every such edge, on the best kernels and on none.
window_block <- 4096
window_serial <- function(bytes) fixture_call("fixture_serial_digest", bytes)

expect_reference_digest <- function(x, label) {
  expected <- window_serial(reference_stream(x))
  for (simd in list(NULL, FALSE)) {
    withr::local_options(dravelkin.simd = simd)
    expect_identical(hash(x), expected, label = paste(label, "simd", deparse(simd)))
  }
}

test_that("strings digest as the serial step wherever they meet the window's edges", {
  withr::local_seed(36)
  ten <- sprintf("s%09d", sample.int(1e9, 600))
  cases <- list()
  # A leading string of every length up to 20 bytes moves where each of the
  # 18-byte pieces after it ends, across the block's end and the direct
  # bytes' limit; NA strings (4 bytes) and empty ones (8) move it too.
  for (k in 0:20) cases[[sprintf("lead of %d bytes", k)]] <- c(strrep("x", k), ten)
  cases[["NA and empty among them"]] <- c(ten[1:100], NA, "", ten[101:300], NA, NA, "", ten[301:600])
  # Strings of 16 and 17 bytes take two ways into the window; around a
  # block, a string goes into it or straight to the kernels.
  cases[["16 and 17 bytes"]] <- rep(c(strrep("a", 16), strrep("b", 17)), 300)
  for (size in c(window_block - 9, window_block - 8, window_block - 1, window_block,
                 window_block + 1, 3 * window_block + 5)) {
    cases[[sprintf("one string of %d bytes among short ones", size)]] <-
      c(ten[1:50], strrep("z", size), ten[51:100])
  }
  # An ALTREP character vector (deferred conversion of numbers) is read
  # without looking ahead.
  cases[["deferred strings"]] <- as.character(seq_len(1500) * 3)
  cases[["strings with attributes"]] <- structure(ten[1:400], names = rev(ten[1:400]), dim = c(20L, 20L))
  for (name in names(cases)) expect_reference_digest(cases[[name]], name)
})

test_that("lists of small values digest as the serial step wherever their pieces meet the window", {
  withr::local_seed(37)
  records <- lapply(1:200, function(i) list(id = i, name = paste0("n", i), score = runif(1)))
  cases <- list()
  for (k in 0:8) {
    cases[[sprintf("named lists after %d integers", k)]] <- c(list(seq_len(k) + 0L), records)
  }
  # Doubles of every count up to a few hundred, which the window takes a
  # room at a time; the row names of small data frames are ALTREP vectors
  # read by region into the window.
  cases[["doubles of many lengths"]] <- lapply(1:300, function(n) runif(n))
  cases[["small data frames"]] <- lapply(1:60, function(i) data.frame(a = 1:5 + i, b = letters[1:5], c = runif(5)))
  cases[["nested lists"]] <- Reduce(function(x, i) list(x, i, letters[i %% 26 + 1]), 1:60, NULL)
  # Runs from 1 KB take their own route; around them the window is fed.
  cases[["short and long runs mixed"]] <- list(records[1:20], runif(200), as.raw(1:255), raw(1024),
                                                records[21:40], runif(1000), letters)
  for (name in names(cases)) expect_reference_digest(cases[[name]], name)
})
