# Stored digests are a promise: a change in any of these is a breaking change
# of the digest format. tools/make-corpus.R adds values; nothing changes one.
# The comparison needs nothing but the package, so it runs wherever the tests
# do, CRAN included.
test_that("every value of the frozen corpus keeps its digest", {
  corpus <- readRDS(test_path("fixtures", "corpus.rds"))
  stored <- readLines(test_path("fixtures", "corpus-digests.txt"))
  expect_length(stored, length(corpus))
  expect_true(all(grepl("^[0-9a-f]{32}$", stored)))
  digests <- vapply(corpus, hash, "", USE.NAMES = FALSE)
  changed <- names(corpus)[digests != stored]
  expect_identical(changed, character(), label = "values whose digest changed")
})

test_that("the corpus keeps its storage forms", {
  corpus <- readRDS(test_path("fixtures", "corpus.rds"))
  # Reading the file back gives the compact forms, so that they stay covered.
  expect_false(fixture_call("fixture_in_memory", corpus[["compact 1:1e6"]]))
  expect_false(fixture_call("fixture_in_memory", corpus[["deferred strings"]]))
})
