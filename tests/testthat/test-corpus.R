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

# corpus.txt lets another implementation check its lanes and its walk
# without R: each value's code, its byte stream and its digest.
read_corpus_text <- function(path) {
  lines <- readLines(path)
  lines <- lines[!startsWith(lines, "#") & nzchar(lines)]
  fields <- sub(":.*$", "", lines)
  values <- sub("^[a-z]+: ?", "", lines)
  starts <- which(fields == "name")
  lapply(starts, function(at) {
    block <- values[at:(at + 4)]
    names(block) <- fields[at:(at + 4)]
    block
  })
}

test_that("the plain-text corpus holds each value's code, stream and digest", {
  corpus <- readRDS(test_path("fixtures", "corpus.rds"))
  stored <- readLines(test_path("fixtures", "corpus-digests.txt"))
  blocks <- read_corpus_text(test_path("fixtures", "corpus.txt"))
  # valgrind emulates long double arithmetic with doubles, so under it R's
  # parser rounds some 17-digit decimals of the code to a neighbouring
  # double: the code is compared with the value everywhere else.
  parser_exact <- !identical(Sys.getenv("DRAVELKIN_MEMCHECK"), "valgrind")
  expect_identical(vapply(blocks, function(b) b[["name"]], ""), names(corpus))
  expect_identical(vapply(blocks, function(b) b[["digest"]], ""), stored)
  for (i in seq_along(blocks)) {
    block <- blocks[[i]]
    label <- block[["name"]]
    value <- corpus[[i]]
    # The code gives the value itself, in any locale.
    if (parser_exact) expect_identical(eval(str2lang(block[["code"]]), baseenv()), value, label = label)
    stream <- unname(reference_stream(value))
    expect_identical(as.numeric(block[["bytes"]]), as.numeric(length(stream)), label = label)
    if (block[["stream"]] != "omitted") {
      hex <- block[["stream"]]
      bytes <- as.raw(strtoi(substring(hex, seq(1, nchar(hex), 2), seq(2, nchar(hex), 2)), 16L))
      expect_identical(bytes, stream, label = label)
      expect_identical(hash_raw(bytes), block[["digest"]], label = label)
    }
  }
  # Only streams too long to list are left out.
  expect_identical(vapply(blocks, function(b) b[["name"]], "")[vapply(blocks, function(b) b[["stream"]] == "omitted", NA)],
                   "compact 1:1e6")
})
