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

# Unsets, for the rest of the calling test, the thread settings and limits
# that this process's environment may hold (R CMD check sets one), so that
# only its CPUs decide what a child R started from it takes.
unset_child_limits <- function(envir = parent.frame()) {
  withr::local_envvar(`_R_CHECK_LIMIT_CORES_` = NA, OMP_THREAD_LIMIT = NA,
                      DRAVELKIN_THREADS = NA, .local_envir = envir)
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
  unset_child_limits()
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
  skip_if(outcome$workers == 0, "too few usable CPUs for the pool: no worker to watch")
  # A worker that spun for the rounds it was not part of would show tens of
  # ticks (of 10 ms) here: with two workers or more, the loop leaves one
  # idle to watch; with one (two usable CPUs), only the sleep does.
  expect_lte(sum(outcome$looped > 2), 1)
  expect_true(all(outcome$idle <= 1))
})

# A script for a child Rscript: the threads that a digest of `x` starts
# with the default setting, then with 64 asked for, each with the route it
# reports, and the digest; tab-separated, since a route's way has a space.
thread_count_script <- function() {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "count <- function() length(list.files('/proc/self/task'))",
    "library(dravelkin)",
    "options(dravelkin.verbose = TRUE)",
    "x <- as.raw(rep(0:255, 2^15))",
    "before <- count()",
    "digest_counting <- function() {",
    "  route <- NULL",
    "  digest <- withCallingHandlers(hash_raw(x), dravelkin_route = function(m) {",
    "    route <<- m",
    "    invokeRestart('muffleMessage')",
    "  })",
    "  c(count() - before, route$way, route$threads, digest)",
    "}",
    "by_default <- digest_counting()",
    "options(dravelkin.threads = 64)",
    "most <- digest_counting()",
    "cat(by_default, most, sep = '\\t')",
    "cat('\\n')"
  ), script)
  script
}

# The script's output against the routes this process reports for the
# child's settings: the same way on the same threads, exactly the threads
# that route starts, and the digest.
expect_child_routes <- function(out, default, most, label) {
  fields <- strsplit(trimws(out[length(out)]), "\t")[[1]]
  cases <- list(list("default", fields[1:4], default), list("64 asked for", fields[5:8], most))
  for (case in cases) {
    seen <- case[[2]]
    route <- case[[3]]
    what <- paste0(case[[1]], ", ", label)
    expect_identical(seen[2:3], c(route$way, as.character(route$threads)), label = what)
    expect_identical(as.integer(seen[1]), extra_threads_of(route), label = what)
    expect_identical(seen[4], hash_raw(as.raw(rep(0:255, 2^15))), label = what)
  }
}

# The route this process takes for the script's digest on `threads`
# threads.
child_route <- function(threads) route_with(threads = threads, bytes = 2^23)

test_that("threads never outnumber the CPUs the process may run on", {
  skip_without_proc_tasks()
  skip_under_valgrind("routes of native children against this process's")
  skip_if(!nzchar(Sys.which("taskset")), "no taskset")
  unset_child_limits()
  # taskset counts CPUs from 0; the child runs on some of this process's.
  mine <- parallel::mcaffinity() - 1L
  skip_if(length(mine) == 0, "no affinity mask to read")
  script <- thread_count_script()
  on.exit(unlink(script))
  rscript <- file.path(R.home("bin"), "Rscript")
  # This process's CPUs as the pool shows them, its cgroup quota included,
  # which the child shares.
  most <- most_threads()
  for (count in unique(c(1, min(4, length(mine))))) {
    cpus <- paste(mine[seq_len(count)], collapse = ",")
    out <- system2("taskset", c("-c", cpus, shQuote(rscript), shQuote(script)),
                   stdout = TRUE)
    usable <- min(count, most)
    expect_child_routes(out, child_route(default_threads(usable)), child_route(count),
                        paste("CPUs", cpus))
  }
})

test_that("a cgroup's CPU quota caps the threads as the affinity mask does", {
  skip_without_proc_tasks()
  skip_under_valgrind("routes of native children against this process's")
  skip_if(Sys.info()[["effective_user"]] != "root", "needs root for a mount namespace")
  skip_if(!nzchar(Sys.which("unshare")), "no unshare")
  mask <- length(parallel::mcaffinity())
  skip_if(mask < 2, "one usable CPU: no quota leaves fewer")
  unset_child_limits()
  # A quota of 2.5 CPUs, or 1.5 below the mask where that is less: rounded
  # up, fewer CPUs than the mask allows, so that the quota decides.
  quota <- min(2.5, mask - 1.5)
  usable <- ceiling(quota)
  skip_if(most_threads() < usable,
          "this process's own CPU quota is tighter than the one the child is given")
  script <- thread_count_script()
  on.exit(unlink(script))
  # In a mount namespace of its own, the child sees a cgroup tree in which
  # every cgroup of the process has the quota, in both versions' files.
  fake_quota <- paste(
    "set -e",
    "mount -t tmpfs none /sys/fs/cgroup",
    "while IFS=: read -r id controllers path; do",
    "  if [ -z \"$controllers\" ]; then",
    "    mkdir -p \"/sys/fs/cgroup$path\"",
    sprintf("    echo '%d 100000' > \"/sys/fs/cgroup$path/cpu.max\"", quota * 1e5),
    "  else case \",$controllers,\" in *,cpu,*)",
    "    dir=\"/sys/fs/cgroup/$controllers$path\"",
    sprintf("    mkdir -p \"$dir\"; echo %d > \"$dir/cpu.cfs_quota_us\"", quota * 1e5),
    "    echo 100000 > \"$dir/cpu.cfs_period_us\";;",
    "  esac; fi",
    "done < /proc/self/cgroup",
    "exec \"$0\" \"$1\"",
    sep = "\n")
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(
    "unshare", c("--mount", "sh", "-c", shQuote(fake_quota), shQuote(rscript), shQuote(script)),
    stdout = TRUE, stderr = TRUE))
  skip_if(!is.null(attr(out, "status")), paste("no mount namespace here:", out[1]))
  expect_child_routes(out, child_route(default_threads(usable)), child_route(usable),
                      sprintf("a quota of %g CPUs on %d", quota, mask))
})

test_that("a forked child digests on its own thread unless it asks for threads itself", {
  skip_without_proc_tasks()
  # What a child's own setting of 3 starts here; with too few CPUs for the
  # pool, no thread, as for the parent's setting.
  own <- extra_threads_of(route_with(threads = 3, bytes = 2^23))
  skip_if(own == 0, "too few usable CPUs for the pool on 3 threads: nothing to tell apart")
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
  expect_identical(outcome$own, rep(c(as.character(own), digest), 2))
})

test_that("the pool's threads block every signal", {
  skip_without_proc_tasks()
  workers <- extra_threads_of(route_with(threads = 3, bytes = 2^23))
  skip_if(workers == 0, "too few usable CPUs for the pool: no thread to look at")
  outcome <- callr::r(function(tools) {
    options(dravelkin.threads = 3)
    dravelkin::hash_raw(raw(2^23))
    tools$worker_blocked()
  }, list(thread_tools()))
  expect_length(outcome, workers)
  # The kernel never lets a thread block SIGKILL (9) and SIGSTOP (19).
  for (blocked in outcome) expect_identical(blocked, setdiff(1:31, c(9L, 19L)))
})
