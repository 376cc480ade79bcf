# The thread pool as a guest in the user's process: it goes away with the
# library, sleeps when it has no work, starts no more threads than the CPUs
# the process may use, keeps signals off its threads and stays out of forked
# children. Each case runs in a child R, whose threads are those of the
# child alone; Linux's /proc shows them.

skip_without_proc_tasks <- function() {
  skip_on_cran()
  skip_if_not(dir.exists("/proc/self/task"), "no /proc/self/task (not Linux)")
  skip_if_not_installed("callr")
}

# The CPUs this process may run on, which caps every thread setting; a
# taskset or a container may allow fewer than detectCores() counts.
usable_cpus <- function() {
  allowed <- tryCatch(parallel::mcaffinity(), error = function(e) NULL)
  if (length(allowed) > 0) length(allowed) else parallel::detectCores()
}

# What the children below use to look at their own threads.
thread_tools <- function() {
  list(
    count = function() length(list.files("/proc/self/task")),
    # The count once it is down to `at_most`, or after a second: a joined
    # thread may still be listed for a moment while the kernel releases it.
    settled_count = function(at_most) {
      for (i in 1:100) {
        n <- length(list.files("/proc/self/task"))
        if (n <= at_most) break
        Sys.sleep(0.01)
      }
      n
    },
    # CPU time in clock ticks of each thread but R's own, by thread id.
    worker_ticks = function() {
      tasks <- setdiff(list.files("/proc/self/task"), as.character(Sys.getpid()))
      ticks <- vapply(tasks, function(task) {
        stat <- readLines(file.path("/proc/self/task", task, "stat"), warn = FALSE)
        fields <- strsplit(sub("^.*\\) ", "", stat), " ")[[1]]
        # utime and stime, the 14th and 15th fields of the whole line.
        sum(as.numeric(fields[12:13]))
      }, 0)
      ticks[order(as.numeric(names(ticks)))]
    },
    # The signals 1 to 31 that each thread but R's own blocks.
    worker_blocked = function() {
      tasks <- setdiff(list.files("/proc/self/task"), as.character(Sys.getpid()))
      lapply(tasks, function(task) {
        status <- readLines(file.path("/proc/self/task", task, "status"), warn = FALSE)
        hex <- sub("^SigBlk:\\s*", "", grep("^SigBlk:", status, value = TRUE))
        digits <- rev(strtoi(strsplit(hex, "")[[1]], 16L))
        bits <- unlist(lapply(digits, function(d) bitwAnd(d, c(1L, 2L, 4L, 8L)) != 0))
        which(bits[1:31])
      })
    }
  )
}

test_that("unloading the library after threaded digests stops its threads; reloads start none extra", {
  skip_without_proc_tasks()
  outcome <- callr::r(function(tools) {
    set.seed(1)
    x <- as.raw(sample(0:255, 2^23, replace = TRUE))
    before <- tools$count()
    during <- after <- integer(5)
    digests <- character(5)
    for (i in 1:5) {
      loadNamespace("dravelkin")
      options(dravelkin.threads = 4)
      digests[i] <- dravelkin::hash_raw(x)
      during[i] <- tools$count()
      # As pkgload and devtools do on every reload: right after the digest,
      # while the workers are only just done.
      unloadNamespace("dravelkin")
      library.dynam.unload("dravelkin", system.file(package = "dravelkin"))
      after[i] <- tools$settled_count(before)
    }
    list(before = before, during = during, after = after, digests = unique(digests),
         loaded = "dravelkin" %in% names(getLoadedDLLs()))
  }, list(thread_tools()))
  expect_length(outcome$digests, 1)
  expect_false(outcome$loaded)
  expect_identical(outcome$after, rep(outcome$before, 5))
  expect_true(all(outcome$during >= outcome$before))
  expect_identical(length(unique(outcome$during)), 1L)
})

test_that("only the workers a digest uses wake for it, and none runs between digests", {
  skip_without_proc_tasks()
  skip_under_memcheck("a measure of the threads' CPU time")
  outcome <- callr::r(function(tools) {
    library(dravelkin)
    wide <- raw(2^26)
    small <- as.raw(sample(0:255, 300 * 1024, replace = TRUE))
    # A digest on 8 threads makes the pool as wide as this process allows.
    options(dravelkin.threads = 8)
    hash_raw(wide)
    workers <- length(tools$worker_ticks())
    # Then a loop that uses one worker, between pieces of R work.
    options(dravelkin.threads = 2)
    start <- tools$worker_ticks()
    for (i in 1:1500) {
      hash_raw(small)
      sum(runif(5e4))
    }
    looped <- tools$worker_ticks() - start
    # And nothing at all.
    start <- tools$worker_ticks()
    Sys.sleep(0.5)
    idle <- tools$worker_ticks() - start
    list(workers = workers, looped = looped, idle = idle)
  }, list(thread_tools()))
  skip_if(outcome$workers < 3, "fewer than 4 usable CPUs: too few workers to tell apart")
  # A worker that spun for the rounds it was not part of would show tens of
  # ticks (of 10 ms) here.
  expect_lte(sum(outcome$looped > 2), 1)
  expect_true(all(outcome$idle <= 1))
})

# A script for a child Rscript: the threads a digest starts with the
# default setting, then with 64 asked for, and the digest.
thread_count_script <- function() {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "count <- function() length(list.files('/proc/self/task'))",
    "library(dravelkin)",
    "x <- as.raw(rep(0:255, 2^15))",
    "before <- count()",
    "hash_raw(x)",
    "by_default <- count() - before",
    "options(dravelkin.threads = 64)",
    "digest <- hash_raw(x)",
    "cat(by_default, count() - before, digest, '\\n')"
  ), script)
  script
}

expect_extra_threads <- function(out, default, most, label) {
  fields <- strsplit(trimws(out[length(out)]), " ")[[1]]
  expect_identical(as.numeric(fields[1]), default, label = paste("default,", label))
  expect_identical(as.numeric(fields[2]), most, label = paste("64 asked for,", label))
  expect_identical(fields[3], hash_raw(as.raw(rep(0:255, 2^15))))
}

test_that("threads never outnumber the CPUs the process may run on", {
  skip_without_proc_tasks()
  skip_if(!nzchar(Sys.which("taskset")), "no taskset")
  script <- thread_count_script()
  on.exit(unlink(script))
  rscript <- file.path(R.home("bin"), "Rscript")
  allowed <- parallel::detectCores()
  # Extra threads after a digest with the default, then with 64 asked for.
  cases <- list(list(cpus = "0", default = 0, most = 0),
                list(cpus = "0-3", default = 1, most = 3))
  for (case in cases) {
    if (case$cpus == "0-3" && allowed < 4) next
    out <- system2("taskset", c("-c", case$cpus, shQuote(rscript), shQuote(script)),
                   stdout = TRUE, env = "_R_CHECK_LIMIT_CORES_=")
    expect_extra_threads(out, case$default, case$most, paste("CPUs", case$cpus))
  }
})

test_that("a cgroup's CPU quota caps the threads as the affinity mask does", {
  skip_without_proc_tasks()
  skip_if(Sys.info()[["effective_user"]] != "root", "needs root for a mount namespace")
  skip_if(!nzchar(Sys.which("unshare")), "no unshare")
  skip_if(parallel::detectCores() < 4, "fewer than 4 CPUs")
  script <- thread_count_script()
  on.exit(unlink(script))
  # In a mount namespace of its own, the child sees a cgroup tree in which
  # every cgroup of the process has a quota of 2.5 CPUs, in both versions'
  # files: 3 usable CPUs, so 1 thread by default and at most 3.
  fake_quota <- paste(
    "set -e",
    "mount -t tmpfs none /sys/fs/cgroup",
    "while IFS=: read -r id controllers path; do",
    "  if [ -z \"$controllers\" ]; then",
    "    mkdir -p \"/sys/fs/cgroup$path\"",
    "    echo '250000 100000' > \"/sys/fs/cgroup$path/cpu.max\"",
    "  else case \",$controllers,\" in *,cpu,*)",
    "    dir=\"/sys/fs/cgroup/$controllers$path\"",
    "    mkdir -p \"$dir\"; echo 250000 > \"$dir/cpu.cfs_quota_us\"",
    "    echo 100000 > \"$dir/cpu.cfs_period_us\";;",
    "  esac; fi",
    "done < /proc/self/cgroup",
    "exec \"$0\" \"$1\"",
    sep = "\n")
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(
    "unshare", c("--mount", "sh", "-c", shQuote(fake_quota), shQuote(rscript), shQuote(script)),
    stdout = TRUE, stderr = TRUE, env = "_R_CHECK_LIMIT_CORES_="))
  skip_if(!is.null(attr(out, "status")), paste("no mount namespace here:", out[1]))
  expect_extra_threads(out, 0, 2, "a quota of 2.5 CPUs")
})

test_that("a forked child digests on its own thread unless it asks for threads itself", {
  skip_without_proc_tasks()
  skip_if(usable_cpus() < 3, "fewer than 3 usable CPUs, so a child's own setting of 3 is capped")
  outcome <- callr::r(function(tools) {
    library(dravelkin)
    x <- as.raw(rep(0:255, 2^15))
    extra_threads <- function(set_in_child) {
      unlist(parallel::mclapply(1:2, function(i) {
        if (set_in_child) options(dravelkin.threads = 3)
        before <- tools$count()
        digest <- hash_raw(x)
        c(tools$count() - before, digest)
      }, mc.cores = 2))
    }
    list(
      # No pool in the parent yet, nothing set.
      fresh = extra_threads(FALSE),
      # Set in the parent, which has not digested anything long.
      inherited = {
        options(dravelkin.threads = 3)
        extra_threads(FALSE)
      },
      own = extra_threads(TRUE),
      reference = hash_raw(x)
    )
  }, list(thread_tools()))
  digest <- outcome$reference
  expect_identical(outcome$fresh, rep(c("0", digest), 2))
  expect_identical(outcome$inherited, rep(c("0", digest), 2))
  expect_identical(outcome$own, rep(c("2", digest), 2))
})

test_that("the pool's threads block every signal", {
  skip_without_proc_tasks()
  threads <- min(3, usable_cpus())
  skip_if(threads < 2, "one usable CPU: no pool to look at")
  outcome <- callr::r(function(tools, threads) {
    options(dravelkin.threads = threads)
    dravelkin::hash_raw(raw(2^23))
    tools$worker_blocked()
  }, list(thread_tools(), threads))
  expect_length(outcome, threads - 1)
  # The kernel never lets a thread block SIGKILL (9) and SIGSTOP (19).
  for (blocked in outcome) expect_identical(blocked, setdiff(1:31, c(9L, 19L)))
})
