# Runs `fail(sentinel)`, which must raise an error while a value that holds
# `sentinel` is being digested, then `after()`, and reports whether that value
# could be collected. Each cpp4r::unwind_protect() site keeps the last jump
# that it intercepted until it next runs to the end, so `after()` runs every
# guarded path once more before the collection.
collected_after_failure <- function(fail, after) {
  collected <- FALSE
  local({
    sentinel <- new.env()
    reg.finalizer(sentinel, function(e) collected <<- TRUE)
    err <- caught(fail(sentinel))
    if (is.null(err)) stop("the failure did not happen")
  })
  after()
  gc()
  collected
}

test_that("no failure keeps its input alive or spoils the next digest", {
  failures <- list(
    "refused type deep in a list" = function(sentinel) {
      hash(list(1L, list(2L, structure(list(sum), keep = sentinel))))
    },
    "failing ALTREP read in hash()" = function(sentinel) {
      hash(list(counting_raw(as.raw((1:300) %% 256), fail_at = 250, sentinel = sentinel)))
    },
    "failing ALTREP read in hash_raw()" = function(sentinel) {
      hash_raw(counting_raw(as.raw((1:300) %% 256), fail_at = 250, sentinel = sentinel))
    },
    "R error inside the bridge's unwind guard" = function(sentinel) {
      fixture_call("fixture_unwind", function() stop("late failure ", class(sentinel)))
    }
  )
  for (name in names(failures)) {
    next_calls <- function() {
      expect_identical(hash(list(a = 1L, b = list("b"))), "7dde3d9c54ff54da9144e0b6c67a3556", label = name)
      expect_identical(hash_raw(charToRaw("abc")), "e71fa2190541574bafd5a0b52881df7f", label = name)
      expect_identical(hash_raw(counting_raw(charToRaw("abc"))), "e71fa2190541574bafd5a0b52881df7f", label = name)
      expect_identical(fixture_call("fixture_unwind", function() "ok"), "ok", label = name)
    }
    expect_true(collected_after_failure(failures[[name]], next_calls), label = name)
  }
})
